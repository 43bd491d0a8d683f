#!/usr/bin/env node
// Parses URIs with whatwg-url, the reference implementation of the URL Standard.
// stdin: one JSON string per line. stdout: one JSON object per line, either {"failure":true} or the
// URL's components; tests/integration/url_diff compares this with the C++ parser's output.
'use strict';

const readline = require('node:readline');
const { URL, URLSearchParams } = require('whatwg-url');

function describe(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { failure: true };
  }
  return {
    href: url.href,
    username: url.username,
    password: url.password,
    host: url.hostname,
    port: url.port,
    search: url.search,
    hash: url.hash,
    params: [...new URLSearchParams(url.search)],
  };
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  process.stdout.write(JSON.stringify(describe(JSON.parse(line))) + '\n');
});
