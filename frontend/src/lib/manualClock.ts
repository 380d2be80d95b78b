// For tests: a clock and timers that move only when told, so that intervals can be checked without
// waiting for them. `runTimer` runs a due timer (a component test wraps it in React's act).
export function manualClock(runTimer: (run: () => void) => void = (run) => run()) {
  let time = 0;
  const timers = new Map<number, { at: number; run: () => void }>();
  let next = 1;
  return {
    now: () => time,
    setTimer: (run: () => void, ms: number) => {
      timers.set(next, { at: time + ms, run });
      return next++;
    },
    clearTimer: (handle: unknown) => void timers.delete(handle as number),
    pending: () => timers.size,
    advance(ms: number) {
      time += ms;
      for (const [handle, timer] of [...timers]) {
        if (timer.at > time) continue;
        timers.delete(handle);
        runTimer(timer.run);
      }
    },
  };
}
