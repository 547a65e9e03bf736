#!/usr/bin/env node
// A stdio server of the kind editors and agents start (a language server, a tool server):
// line-delimited JSON requests on standard input, one JSON answer a line on standard output.
// Like many, it starts a helper of its own (here an "indexer") that does not watch stdin:
// when its client goes away without a word, the server sees end of input and leaves, and the
// helper lives on. Under pidwarden both go with the client.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const indexer = spawn('sleep', ['3600'], { stdio: 'ignore' });
let served = 0;
createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  served += 1;
  const result = request.method === 'hello'
    ? { server: process.pid, indexer: indexer.pid }
    : { echo: request.params, served };
  process.stdout.write(JSON.stringify({ id: request.id, result }) + '\n');
}).on('close', () => process.exit(0));
