// Checks osserva's --json documents against their schema with ajv, a validator of JSON Schema.
//
//   node json_check.mjs NODE_MODULES SCHEMA < documents
//
// NODE_MODULES is the folder where the build installed the npm package ajv; SCHEMA the schema's
// file (docs/osserva-json.schema.json). Standard input holds one or more documents, each ended by
// a NUL byte (the last may end at end of file instead), so that one start of node checks them
// all. For each document one line comes out, in order: "ok" when it is valid UTF-8 JSON that the
// schema accepts, or "error " and what is wrong, on one line. The exit status is 0 when every
// document was checked, whatever they held; 2 when the checker itself could not run.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

if (process.argv.length !== 4) {
    process.stderr.write('usage: node json_check.mjs NODE_MODULES SCHEMA < documents\n');
    process.exit(2);
}
const require = createRequire(path.join(path.resolve(process.argv[2]), 'check.js'));

let validate;
try {
    // The schema is of JSON Schema 2020-12, which ajv keeps apart from its default draft.
    const Ajv2020 = require('ajv/dist/2020').default;
    const ajv = new Ajv2020({ allErrors: true, strict: true, allowUnionTypes: true });
    validate = ajv.compile(JSON.parse(fs.readFileSync(process.argv[3], 'utf8')));
} catch (e) {
    process.stderr.write(`json_check: cannot load ajv from ${process.argv[2]} or compile ${process.argv[3]}: ${e.message}\n`);
    process.exit(2);
}

const chunks = [];
for await (const chunk of process.stdin)
    chunks.push(chunk);
const input = Buffer.concat(chunks);
const decoder = new TextDecoder('utf-8', { fatal: true });
const out = [];
for (let start = 0; start < input.length;) {
    let end = input.indexOf(0, start);
    if (end === -1)
        end = input.length;
    const piece = input.subarray(start, end);
    start = end + 1;
    let document;
    try {
        document = JSON.parse(decoder.decode(piece));
    } catch (e) {
        out.push(`error not JSON in UTF-8: ${e.message}`.replace(/\n/g, ' '));
        continue;
    }
    if (validate(document))
        out.push('ok');
    else
        out.push('error ' + validate.errors.map(e => `${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`).join('; ').replace(/\n/g, ' '));
}
process.stdout.write(out.map(line => line + '\n').join(''));
