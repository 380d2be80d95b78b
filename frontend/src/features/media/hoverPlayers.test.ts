import { describe, expect, it } from 'vitest';
import { HoverPlayers, OTHER_PLAYERS_STOP_MS } from './hoverPlayers';

function setup() {
  const timers = new Map<number, { run: () => void; ms: number }>();
  let next = 1;
  const players = new HoverPlayers(
    (run, ms) => {
      timers.set(next, { run, ms });
      return next++;
    },
    (handle) => void timers.delete(handle as number),
  );
  const fire = () => {
    for (const [id, timer] of [...timers]) {
      timers.delete(id);
      timer.run();
    }
  };
  return { players, timers, fire };
}

describe('HoverPlayers', () => {
  it('keeps the other players until the delay ends, then only the entered one', () => {
    const s = setup();
    s.players.enter('a');
    s.fire();
    s.players.enter('b');
    expect([s.players.has('a'), s.players.has('b')]).toEqual([true, true]);
    expect([...s.timers.values()].map((t) => t.ms)).toEqual([OTHER_PLAYERS_STOP_MS]);
    s.fire();
    expect([s.players.has('a'), s.players.has('b')]).toEqual([false, true]);
  });

  it('counts the delay from the last tile entered', () => {
    const s = setup();
    s.players.enter('a');
    s.players.enter('b');
    s.players.enter('c');
    expect(s.timers.size).toBe(1);
    s.fire();
    expect(['a', 'b', 'c'].map((id) => s.players.has(id))).toEqual([false, false, true]);
  });

  it('reuses the player of a tile entered again and tells only that tile', () => {
    const s = setup();
    const told: string[] = [];
    s.players.subscribe('a', () => told.push('a'));
    s.players.subscribe('b', () => told.push('b'));
    s.players.enter('a');
    s.players.enter('a');
    s.fire();
    expect(told).toEqual(['a']);
    s.players.drop('a');
    s.players.drop('a');
    expect(told).toEqual(['a', 'a']);
  });

  it('drops the players of media that left the list', () => {
    const s = setup();
    s.players.enter('a');
    s.players.enter('b');
    s.players.retain(new Set(['b', 'z']));
    expect([s.players.has('a'), s.players.has('b')]).toEqual([false, true]);
  });
});
