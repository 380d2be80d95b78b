// Keys of the viewer and the compare view besides the marks: stepping and zooming.
import { latinLetter, type KeyLike } from './marks';

export type ViewKeyAction = 'previous' | 'next' | 'first' | 'last' | 'zoom-in' | 'zoom-out' | 'toggle-actual-size' | 'fit';

const NAMED: Readonly<Record<string, ViewKeyAction>> = {
  ArrowLeft: 'previous',
  ArrowRight: 'next',
  Home: 'first',
  End: 'last',
  '+': 'zoom-in',
  // "+" without Shift on most keyboards.
  '=': 'zoom-in',
  '-': 'zoom-out',
};

const LETTERS: Readonly<Record<string, ViewKeyAction>> = { z: 'toggle-actual-size', f: 'fit' };

/**
 * ← → step, Home and End go to the ends, + and - zoom, Z switches between 1:1 and the fit, F fits.
 * Digits are not zoom keys here: they rate.
 */
export function viewKeyAction(event: KeyLike): ViewKeyAction | null {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  const named = NAMED[event.key];
  if (named) return named;
  const letter = latinLetter(event);
  return letter === null ? null : (LETTERS[letter] ?? null);
}
