import { defineConfig } from 'vitest/config';

// The browser suites start the real programs and a browser: one file at a time, one worker, and
// time enough for a two-core machine.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    pool: 'forks',
    maxWorkers: 1,
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 90_000,
  },
});
