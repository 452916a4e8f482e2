// Checks Mermaid diagrams with Mermaid's own parser, the one that the sites showing our pages run.
//
//   node mermaid_check.mjs NODE_MODULES < diagrams
//
// NODE_MODULES is the folder where the build installed the npm packages mermaid and jsdom (an ES
// module finds packages from its own folder, not from the caller's, so the folder is given).
// Standard input holds one or more diagrams in UTF-8, each ended by a NUL byte (the last one may end at end
// of file instead), so that one start of node checks them all. For each diagram one line comes out,
// in order: "ok" when it parses, or "error " and the parser's message, its newlines written as \n.
// The exit status is 0 when every diagram was checked, whatever they held; 2 when the checker
// itself could not run (no packages, bad arguments), with the reason on standard error.
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

if (process.argv.length !== 3) {
    process.stderr.write('usage: node mermaid_check.mjs NODE_MODULES < diagrams\n');
    process.exit(2);
}
const require = createRequire(path.join(path.resolve(process.argv[2]), 'check.js'));

let mermaid;
try {
    // Mermaid sanitizes the labels it reads with DOMPurify, which needs a window: in node there is
    // none, so jsdom makes one, and it must be global before mermaid (and DOMPurify) are loaded.
    const { JSDOM } = require('jsdom');
    const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { pretendToBeVisual: true });
    globalThis.window = dom.window;
    globalThis.document = dom.window.document;
    const purify = await import(pathToFileURL(require.resolve('dompurify')).href);
    globalThis.DOMPurify = (purify.default ?? purify)(dom.window);
    mermaid = (await import(pathToFileURL(require.resolve('mermaid')).href)).default;
    mermaid.initialize({ startOnLoad: false });
} catch (e) {
    process.stderr.write(`mermaid_check: cannot load mermaid and jsdom from ${process.argv[2]}: ${e.message}\n`);
    process.exit(2);
}

const chunks = [];
for await (const chunk of process.stdin)
    chunks.push(chunk);
const input = Buffer.concat(chunks);
const pieces = [];
for (let start = 0; start <= input.length;) {
    let end = input.indexOf(0, start);
    if (end === -1)
        end = input.length;
    pieces.push(input.subarray(start, end));
    start = end + 1;
}
// A NUL after the last diagram leaves an empty piece behind it, which is no diagram.
if (pieces.length > 1 && pieces[pieces.length - 1].length === 0)
    pieces.pop();

// What a person wrote on a line of a sequence diagram, for the lines whose text Mermaid keeps: a
// message or a note (what follows its first ':') and a participant's alias (what follows "as").
// Null for any other line.
const arrow = /(->>|-->>|<<->>|<<-->>|->|-->|-x|--x|-\)|--\))/;
function written(line) {
    const alias = /^\s*(?:participant|actor)\s+\S+\s+as\s+(.*)$/i.exec(line);
    if (alias)
        return alias[1].trim();
    const colon = line.indexOf(':');
    if (colon === -1)
        return null;
    const head = line.slice(0, colon);
    if (!/^\s*note\b/i.test(head) && !arrow.test(head))
        return null;
    // "wrap:" or "nowrap:" first asks Mermaid to wrap the text or not, and is not part of it.
    return line.slice(colon + 1).trim().replace(/^(?:no)?wrap:/, '').trim();
}

// A sequence diagram can parse and still not say what its lines say: a text ends at the first ';'
// or '#' (a '#' starts a comment, so the rest of the line is lost in silence). Every text that a
// line holds must be one that Mermaid kept, entity codes such as #59; counted as written.
async function lost_text(text) {
    const diagram = await mermaid.mermaidAPI.getDiagramFromText(text);
    const kept = [
        ...diagram.db.getMessages().map((m) => m.message),
        ...[...diagram.db.getActors().values()].map((a) => a.description),
    ].map((t) => String(t ?? '').replace(/\uFB02\xB0\xB0?/g, '#').replace(/\xB6\xDF/g, ';'));
    const lines = text.split('\n');
    for (let i = 0; i < lines.length; i++) {
        const wanted = written(lines[i]);
        if (wanted === null)
            continue;
        const at = kept.indexOf(wanted);
        if (at === -1) {
            const read = kept.filter((t) => t !== '' && wanted.startsWith(t)).sort((a, b) => b.length - a.length)[0];
            return `line ${i + 1}: Mermaid does not keep the text "${wanted}"` + (read === undefined ? '' : `: it reads "${read}"`);
        }
        kept.splice(at, 1);
    }
    return '';
}

let out = '';
const utf8 = new TextDecoder('utf-8', { fatal: true });
for (const piece of pieces) {
    let error = '';
    try {
        // A page is UTF-8: any other byte (an ISO-8859-1 letter) is shown as a replacement mark.
        let text;
        try {
            text = utf8.decode(piece);
        } catch {
            throw new Error('not UTF-8: a page would show a replacement mark instead of its bytes');
        }
        // Mermaid 10 and later: parse() resolves when the text is a diagram and throws otherwise.
        const { diagramType } = await mermaid.parse(text);
        // A longer text parses, but what Mermaid draws for it is a box saying that it is too long.
        const limit = mermaid.mermaidAPI.getConfig().maxTextSize;
        if (text.length > limit)
            error = `${text.length} characters: Mermaid draws no diagram longer than ${limit}`;
        else if (diagramType === 'sequence')
            error = await lost_text(text);
    } catch (e) {
        error = String(e?.message ?? e) || 'an error without a message';
    }
    out += error === '' ? 'ok\n' : `error ${error.replace(/\\/g, '\\\\').replace(/\r?\n/g, '\\n')}\n`;
}
process.stdout.write(out);
