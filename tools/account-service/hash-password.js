#!/usr/bin/env node
'use strict';

// Prints the "password_hash" value of fixtures/accounts.json for a password:
//   node hash-password.js 'new password'

const { hashPassword } = require('./src/passwords');

if (process.argv.length !== 3) {
  process.stderr.write('usage: node hash-password.js <password>\n');
  process.exit(2);
}
hashPassword(process.argv[2]).then((hash) => process.stdout.write(`${hash}\n`));
