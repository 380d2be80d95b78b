import { describe, expect, it } from 'vitest';
import { manualClock } from '../../lib/manualClock';
import { RefreshThrottle } from './refreshThrottle';


function setup() {
  const clock = manualClock();
  let runs = 0;
  const throttle = new RefreshThrottle(() => void runs++, { intervalMs: 500, ...clock });
  return { clock, throttle, runs: () => runs };
}

describe('RefreshThrottle', () => {
  it('runs the first ask at once and coalesces the asks of one interval into one run at its end', () => {
    const { clock, throttle, runs } = setup();
    throttle.request();
    expect(runs()).toBe(1);
    for (let i = 0; i < 1000; i++) {
      clock.advance(0.4);
      throttle.request();
    }
    expect(runs()).toBe(1);
    expect(clock.pending()).toBe(1);
    clock.advance(500);
    expect(runs()).toBe(2);
    expect(clock.pending()).toBe(0);
  });

  it('runs an ask that comes an interval after the last run at once', () => {
    const { clock, throttle, runs } = setup();
    throttle.request();
    clock.advance(600);
    throttle.request();
    expect(runs()).toBe(2);
    expect(clock.pending()).toBe(0);
  });

  it('flush runs now in place of the waiting run; cancel drops it', () => {
    const { clock, throttle, runs } = setup();
    throttle.request();
    throttle.request();
    throttle.flush();
    expect(runs()).toBe(2);
    clock.advance(1000);
    expect(runs()).toBe(2);
    throttle.request();
    clock.advance(100);
    throttle.request();
    throttle.cancel();
    clock.advance(1000);
    expect(runs()).toBe(3);
  });
});

describe('RefreshThrottle after a long run', () => {
  it('waits the longer of the interval and three times the run after its end', async () => {
    const clock = manualClock();
    let runs = 0;
    let finish = () => {};
    const throttle = new RefreshThrottle(
      () => {
        runs++;
        return new Promise<void>((resolve) => (finish = resolve));
      },
      { intervalMs: 500, ...clock },
    );
    throttle.request();
    clock.advance(1000);
    finish();
    await Promise.resolve();
    await Promise.resolve();
    // The run took 1000 ms: the next may start 3000 ms after its end, not at once.
    throttle.request();
    expect(runs).toBe(1);
    clock.advance(2999);
    expect(runs).toBe(1);
    clock.advance(1);
    expect(runs).toBe(2);
  });
});
