import { describe, expect, it } from 'vitest';
import type { KeyLike } from './marks';
import { viewKeyAction, type ViewKeyAction } from './viewKeys';

describe('viewKeyAction', () => {
  it.each<[KeyLike, ViewKeyAction | null]>([
    [{ key: 'ArrowLeft' }, 'previous'],
    [{ key: 'ArrowRight' }, 'next'],
    [{ key: 'Home' }, 'first'],
    [{ key: 'End' }, 'last'],
    [{ key: '+' }, 'zoom-in'],
    [{ key: '=' }, 'zoom-in'],
    [{ key: '-' }, 'zoom-out'],
    [{ key: 'z', code: 'KeyZ' }, 'toggle-actual-size'],
    [{ key: 'Z', code: 'KeyZ' }, 'toggle-actual-size'],
    [{ key: 'я', code: 'KeyZ' }, 'toggle-actual-size'],
    [{ key: 'f', code: 'KeyF' }, 'fit'],
    [{ key: 'а', code: 'KeyF' }, 'fit'],
    // Digits rate; they never zoom.
    [{ key: '1', code: 'Digit1' }, null],
    [{ key: 'z', code: 'KeyZ', ctrlKey: true }, null],
    [{ key: 'ArrowLeft', altKey: true }, null],
    [{ key: '+', metaKey: true }, null],
    [{ key: 'ArrowUp' }, null],
  ])('%o → %s', (event, expected) => {
    expect(viewKeyAction(event)).toBe(expected);
  });
});
