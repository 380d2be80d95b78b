import { describe, expect, it } from 'vitest';
import { backoffDelay, LoadQueue } from './loadQueue';

describe('backoffDelay', () => {
  it.each([
    [30, 100],
    [31, 200],
    [32, 400],
    [33, 800],
    [34, 1000],
    [60, 1000],
  ])('%i loads in flight: wait %i ms', (running, ms) => {
    expect(backoffDelay(running)).toBe(ms);
  });
});

/** A load the test finishes by hand. */
function deferred() {
  let finish!: () => void;
  let fail!: (error: Error) => void;
  const promise = new Promise<string>((resolve, reject) => {
    finish = () => resolve('done');
    fail = reject;
  });
  return { promise, finish, fail };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('LoadQueue', () => {
  it('starts 30 loads at once; the 31st waits at least 100 ms and starts once one ends', async () => {
    const pauses: number[] = [];
    let wake: (() => void) | null = null;
    const queue = new LoadQueue({
      sleep: (ms) => {
        pauses.push(ms);
        return new Promise<void>((resolve) => (wake = resolve));
      },
    });
    const loads = Array.from({ length: 31 }, deferred);
    const started: number[] = [];
    const results = loads.map((load, i) =>
      queue.run(() => {
        started.push(i);
        return load.promise;
      }),
    );
    await flush();
    expect(started).toHaveLength(30);
    expect(queue.running).toBe(30);
    expect(pauses).toEqual([100]);

    // Still full when the pause ends: it waits again.
    wake!();
    await flush();
    expect(started).toHaveLength(30);
    expect(pauses).toEqual([100, 100]);

    loads[0].finish();
    await flush();
    wake!();
    await flush();
    expect(started).toEqual([...Array.from({ length: 30 }, (_, i) => i), 30]);
    expect(queue.running).toBe(30);

    loads.forEach((load) => load.finish());
    expect(await Promise.all(results)).toEqual(Array(31).fill('done'));
    expect(queue.running).toBe(0);
  });

  it.each([
    { what: 'a failed load', end: (load: ReturnType<typeof deferred>) => load.fail(new Error('404')) },
    { what: 'a finished load', end: (load: ReturnType<typeof deferred>) => load.finish() },
  ])('frees its place after $what', async ({ end }) => {
    const queue = new LoadQueue({ limit: 1, sleep: () => flush() });
    const first = deferred();
    const outcome = queue.run(() => first.promise).catch(() => 'failed');
    await flush();
    expect(queue.running).toBe(1);
    end(first);
    await outcome;
    expect(queue.running).toBe(0);
    expect(await queue.run(async () => 'second')).toBe('second');
  });

  it('gives up a waiting load whose tile is no longer wanted', async () => {
    const queue = new LoadQueue({ limit: 1, sleep: () => flush() });
    const first = deferred();
    void queue.run(() => first.promise);
    let wanted = true;
    let ran = false;
    const waiting = queue.run(async () => {
      ran = true;
      return 'x';
    }, () => wanted);
    await flush();
    wanted = false;
    expect(await waiting).toBeUndefined();
    expect(ran).toBe(false);
    first.finish();
  });
});
