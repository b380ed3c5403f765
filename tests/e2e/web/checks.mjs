// The browser tests' checks: each named, run in turn, printed as "ok - NAME" or "not ok - NAME"
// with the failure, and counted for the exit code.
import { spawn } from 'node:child_process';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Checks {
  constructor() { this.passed = 0; this.failed = 0; }

  async check(name, fn) {
    try {
      await fn();
      this.passed++;
      console.log(`ok - ${name}`);
    } catch (e) {
      this.fail(name, e);
    }
  }

  fail(name, e) {
    this.failed++;
    console.log(`not ok - ${name}\n  ${String(e.stack || e).split('\n').join('\n  ')}`);
  }

  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    // Set rather than exit at once, so that a piped stdout is written out whole first.
    process.exitCode = this.failed ? 1 : 0;
    setTimeout(() => process.exit(), 2000).unref();
  }
}

// `camreplay host` started in dir with args, once it has printed its web view's URL:
// { host: the process, url, out: what it printed (it keeps growing) }.
export async function startHost(tool, args, dir) {
  const host = spawn(tool, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { host, url: null, out: '' };
  host.stdout.on('data', (d) => { run.out += d; });
  host.stderr.on('data', (d) => { run.out += d; });
  for (let i = 0; i < 200 && !run.url; i++) {
    const m = run.out.match(/web view: (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (m) run.url = m[1]; else await sleep(50);
  }
  if (!run.url) {
    host.kill('SIGKILL');
    throw new Error('the URL is printed at the start:\n' + run.out);
  }
  return run;
}
