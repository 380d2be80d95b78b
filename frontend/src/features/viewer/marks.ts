// Ratings and flags, and the keys that set them. The grid, the viewer and the compare view share
// this map, so the same key does the same thing everywhere.

/** 0 is "not rated". */
export type Rating = 0 | 1 | 2 | 3 | 4 | 5;
export type Flag = 'pick' | 'reject' | 'none';

/** What the page knows of one file's marks; the prompt when the index recorded one. */
export interface FileMarks {
  rating: Rating;
  flag: Flag;
  prompt?: string;
}

export const NO_MARKS: FileMarks = { rating: 0, flag: 'none' };

/** A file's marks by its id; undefined when nothing is known (shown as no marks). */
export type MarksOf = (id: string) => FileMarks | undefined;

export type MarkAction = { rating: Rating } | { flag: Flag };

/** The parts of a keyboard event the key map reads. */
export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

const FLAG_KEYS: Readonly<Record<string, Flag>> = { p: 'pick', x: 'reject', u: 'none' };

/**
 * The Latin letter of a letter key, lower case: the key's own letter, or, when a non-Latin layout
 * (Russian, say) gives another letter, the letter printed on the key's place (its code, "KeyP").
 */
export function latinLetter(event: KeyLike): string | null {
  if (/^[a-z]$/i.test(event.key)) return event.key.toLowerCase();
  if (event.key.length === 1 && /\p{L}/u.test(event.key)) {
    const match = /^Key([A-Z])$/.exec(event.code ?? '');
    if (match) return match[1].toLowerCase();
  }
  return null;
}

/**
 * The mark a key sets: 0-5 rate (0 clears the rating), P picks, X rejects, U clears the flag.
 * Keys held with Ctrl, Alt or Meta are shortcuts of something else (Ctrl+Z undoes), never marks.
 */
export function keyToMarkAction(event: KeyLike): MarkAction | null {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  if (/^[0-5]$/.test(event.key)) return { rating: Number(event.key) as Rating };
  const letter = latinLetter(event);
  const flag = letter === null ? undefined : FLAG_KEYS[letter];
  return flag ? { flag } : null;
}
