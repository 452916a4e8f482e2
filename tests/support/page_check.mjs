// Opens osserva's --html pages in a real browser, headless, and tells what a reader would find.
//
//   node page_check.mjs NODE_MODULES BROWSER [--screenshot PNG | --load-only] PAGE...
//
// NODE_MODULES is where the build installed the npm package puppeteer-core, BROWSER the browser's
// program (Debian's chromium); puppeteer-core downloads none. For each PAGE one line of JSON comes
// out, in order: the console's errors and the page's own (a script refused by the page's content
// security policy is one), the dialogs opened, the text a reader sees (with its script and with
// scripts turned off), the roles of the processes in the tree and of the diagram's columns, what
// a click on each process marked, and window.osservaRan (set by nothing in the page: a byte of
// the run that ran as script would set it). --screenshot saves the first page as a PNG, for the
// documentation. --load-only opens each page and tells only how long it took to load (the bench's
// measure), with no clicks. The exit status is 0 when every page was opened, 2 when the browser could not be.
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
if (args.length < 3) {
    process.stderr.write('usage: node page_check.mjs NODE_MODULES BROWSER [--screenshot PNG] PAGE...\n');
    process.exit(2);
}
const require = createRequire(path.join(path.resolve(args[0]), 'check.js'));
const executablePath = args[1];
let pages = args.slice(2), screenshot = null, loadOnly = false;
if (pages[0] === '--screenshot') {
    screenshot = pages[1];
    pages = pages.slice(2);
} else if (pages[0] === '--load-only') {
    loadOnly = true;
    pages = pages.slice(1);
}

let browser;
try {
    const puppeteer = require('puppeteer-core');
    // As root the browser's sandbox cannot start; the pages are our own files, opened offline.
    browser = await puppeteer.launch({
        executablePath, headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage', '--disable-extensions'],
    });
} catch (e) {
    process.stderr.write(`page_check: cannot start ${executablePath} with puppeteer-core from ${args[0]}: ${e.message}\n`);
    process.exit(2);
}

// What a reader sees of the page, once it has loaded.
async function read(page) {
    return page.evaluate(() => ({
        text: document.body.innerText,
        tree: [...document.querySelectorAll('#processes .process')].map(e => e.id.replace(/^process-/, '')),
        participants: [...document.querySelectorAll('#timeline svg .participant[data-role]')].map(e => e.getAttribute('data-role')),
        channels: [...document.querySelectorAll('#channels .channel')].map(e => e.id),
        problems: [...document.querySelectorAll('#problems .problem')].map(e => e.innerText),
        ran: window.osservaRan === undefined ? null : String(window.osservaRan),
    }));
}

for (const file of pages) {
    const page = await browser.newPage();
    const errors = [], dialogs = [];
    page.on('console', m => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
    page.on('pageerror', e => errors.push('page: ' + e.message));
    page.on('requestfailed', r => errors.push('request: ' + r.url()));
    page.on('dialog', async d => { dialogs.push(d.message()); await d.dismiss(); });
    await page.setViewport({ width: 1100, height: 900 });
    const started = performance.now();
    await page.goto(pathToFileURL(path.resolve(file)).href, { waitUntil: 'load', timeout: 30000 });
    const loaded = performance.now() - started;
    if (loadOnly) {
        process.stdout.write(JSON.stringify({ file, errors, loaded_ms: loaded }) + '\n');
        await page.close();
        continue;
    }
    const seen = await read(page);
    if (screenshot && file === pages[0])
        await page.screenshot({ path: screenshot, fullPage: false });
    // A click on each process, in the diagram's column head and in the tree: what it marked.
    const clicks = [];
    for (const role of seen.participants) {
        for (const where of ['svg', 'tree']) {
            const selector = where === 'svg' ? `#timeline svg .participant[data-role="${role}"]`
                                             : `#processes .process[id="process-${role}"] > .role`;
            const element = await page.$(selector);
            if (!element) {
                clicks.push({ role, where, missing: true });
                continue;
            }
            await element.click();
            const marked = await page.evaluate(() => ({
                selected: document.body.getAttribute('data-selected'),
                highlighted: [...document.querySelectorAll('.highlight')].map(e => ({
                    roles: e.getAttribute('data-roles'),
                    what: e.id || e.getAttribute('class'),
                })),
            }));
            clicks.push({ role, where, ...marked });
            await element.click(); // a second click clears the marks
            const cleared = await page.evaluate(() => document.querySelectorAll('.highlight').length);
            clicks[clicks.length - 1].cleared = cleared === 0;
        }
    }
    // Hover and click over everything, where a handler smuggled into an attribute would fire.
    await page.evaluate(() => {
        for (const e of document.querySelectorAll('body *')) {
            for (const type of ['mouseover', 'click', 'focus'])
                e.dispatchEvent(new Event(type, { bubbles: true }));
        }
    });
    const after = await read(page);
    await page.close();
    // The same page without JavaScript: the text parts must read the same.
    const plain = await browser.newPage();
    await plain.setJavaScriptEnabled(false);
    await plain.goto(pathToFileURL(path.resolve(file)).href, { waitUntil: 'load', timeout: 30000 });
    const without = await plain.evaluate(() => document.body.innerText);
    await plain.close();
    process.stdout.write(JSON.stringify({ file, errors, dialogs, loaded_ms: loaded, ...seen, clicks,
                                          ran: after.ran, text_without_script: without }) + '\n');
}
await browser.close();
