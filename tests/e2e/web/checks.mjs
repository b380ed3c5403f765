// The browser tests' checks: each named, run in turn, printed as "ok - NAME" or "not ok - NAME"
// with the failure, and counted for the exit code.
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
