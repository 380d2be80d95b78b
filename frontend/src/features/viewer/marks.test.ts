import { describe, expect, it } from 'vitest';
import { keyToMarkAction, type KeyLike, type MarkAction } from './marks';

describe('keyToMarkAction', () => {
  it.each<[string, KeyLike, MarkAction | null]>([
    ['0 clears the rating', { key: '0' }, { rating: 0 }],
    ['1 rates one star', { key: '1' }, { rating: 1 }],
    ['5 rates five stars', { key: '5' }, { rating: 5 }],
    ['the number pad rates too', { key: '3', code: 'Numpad3' }, { rating: 3 }],
    ['6 is no rating', { key: '6' }, null],
    ['9 is no rating', { key: '9' }, null],
    ['P picks', { key: 'p', code: 'KeyP' }, { flag: 'pick' }],
    ['Shift+P (or Caps Lock) picks', { key: 'P', code: 'KeyP' }, { flag: 'pick' }],
    ['X rejects', { key: 'x', code: 'KeyX' }, { flag: 'reject' }],
    ['U clears the flag', { key: 'u', code: 'KeyU' }, { flag: 'none' }],
    ['P in a Russian layout picks', { key: 'з', code: 'KeyP' }, { flag: 'pick' }],
    ['X in a Russian layout rejects', { key: 'ч', code: 'KeyX' }, { flag: 'reject' }],
    ['U in a Russian layout clears', { key: 'г', code: 'KeyU' }, { flag: 'none' }],
    ['a Latin letter is read as itself, wherever the key is', { key: 'p', code: 'KeyR' }, { flag: 'pick' }],
    ['another letter does nothing', { key: 'a', code: 'KeyA' }, null],
    ['a key without a letter does nothing', { key: 'ArrowLeft', code: 'ArrowLeft' }, null],
    ['Ctrl+Z is undo, not a mark', { key: 'z', code: 'KeyZ', ctrlKey: true }, null],
    ['Ctrl+X is cut', { key: 'x', code: 'KeyX', ctrlKey: true }, null],
    ['Ctrl+1 is no rating', { key: '1', ctrlKey: true }, null],
    ['Alt+P is no flag', { key: 'p', altKey: true }, null],
    ['Meta+5 is no rating', { key: '5', metaKey: true }, null],
  ])('%s', (_what, event, expected) => {
    expect(keyToMarkAction(event)).toEqual(expected);
  });
});
