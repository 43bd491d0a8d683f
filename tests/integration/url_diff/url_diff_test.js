#!/usr/bin/env node
// Runs every URI of the corpus through url_diff_cli (kv::url) and through whatwg-url, and fails
// on any difference in the parsed components or the decoded query parameters.
//
// usage: node url_diff_test.js <url_diff_cli> <corpus file> <tools/url-diff directory>
// Corpus lines are JSON strings, one URI each; blank lines and lines starting with "//" are notes.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

if (process.argv.length !== 5) {
  console.error('usage: node url_diff_test.js <url_diff_cli> <corpus> <tools/url-diff>');
  process.exit(2);
}
const [cli, corpusPath, toolDir] = process.argv.slice(2).map((p) => path.resolve(p));

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}\n${result.stderr}`);
  }
  return result.stdout;
}

if (!fs.existsSync(path.join(toolDir, 'node_modules', 'whatwg-url'))) {
  console.log(`installing whatwg-url into ${toolDir}`);
  run('npm', ['ci', '--prefix', toolDir, '--no-audit', '--no-fund'], { stdio: 'inherit' });
}

const inputs = fs
  .readFileSync(corpusPath, 'utf8')
  .split('\n')
  .filter((line) => line.trim() !== '' && !line.startsWith('//'));
for (const line of inputs) {
  if (typeof JSON.parse(line) !== 'string') throw new Error(`corpus line is not a JSON string: ${line}`);
}
const stdin = inputs.join('\n') + '\n';

const expected = run(process.execPath, [path.join(toolDir, 'whatwg-url-lines.js')], {
  input: stdin,
  cwd: toolDir,
}).split('\n');
const actual = run(cli, [], { input: stdin }).split('\n');

// Key order and escaping may differ between the two JSON writers; compare values.
function canonical(line) {
  const sortKeys = (value) => {
    if (Array.isArray(value)) return value.map(sortKeys);
    if (value && typeof value === 'object') {
      return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sortKeys(value[k])]));
    }
    return value;
  };
  try {
    return JSON.stringify(sortKeys(JSON.parse(line)));
  } catch {
    return `unparsable: ${line}`;
  }
}

let differences = 0;
inputs.forEach((input, i) => {
  const want = canonical(expected[i] ?? '');
  const got = canonical(actual[i] ?? '');
  if (want !== got) {
    ++differences;
    console.log(`input:      ${input}\nwhatwg-url: ${want}\nkv::url:    ${got}\n`);
  }
});

console.log(`${inputs.length} URIs, ${differences} differences`);
process.exit(differences === 0 ? 0 : 1);
