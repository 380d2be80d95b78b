// How a story is cut into the pieces that become prompts: one per line, or by sentences, which may
// be packed together up to a character limit to save requests and tokens.

export type SplitMethod = 'lines' | 'sentences';

export interface SplitSettings {
  method: SplitMethod;
  /** Sentences mode only: pack sentences up to `charLimit`. */
  groupSentences: boolean;
  charLimit: number;
}

export const CHAR_LIMIT_MIN = 100;
export const CHAR_LIMIT_MAX = 5000;

export const DEFAULT_SPLIT: SplitSettings = { method: 'lines', groupSentences: true, charLimit: 1000 };

/** Length in characters (code points), so that a letter outside the basic plane counts once. */
export function charCount(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

/** Every line, trimmed; empty ones dropped. */
export function splitLines(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/**
 * The sentences of a text, untrimmed: a text piece followed by its run of end marks (".", "!",
 * "?") and the white space after the run. Trailing text without an end mark is a sentence alone.
 */
export function splitSentences(text: string): string[] {
  // The capture group keeps each run (with its white space) as a piece of its own.
  const pieces = text.split(/([.!?]+\s*)/).filter((piece) => piece.trim() !== '');
  const sentences: string[] = [];
  for (let i = 0; i < pieces.length; i += 2) sentences.push(pieces[i] + (pieces[i + 1] ?? ''));
  return sentences;
}

/**
 * Packs sentences in order while the total stays within `limit` characters. A sentence longer than
 * the limit becomes a piece of its own, uncut.
 */
export function groupSentences(sentences: readonly string[], limit: number): string[] {
  const groups: string[] = [];
  let current = '';
  for (const sentence of sentences) {
    if (current !== '' && charCount(current) + charCount(sentence) > limit) {
      groups.push(current.trim());
      current = sentence;
    } else {
      current += sentence;
    }
  }
  if (current.trim() !== '') groups.push(current.trim());
  return groups;
}

/** The texts a run would send for this story and these settings. */
export function previewPieces(story: string, settings: SplitSettings): string[] {
  if (story.trim() === '') return [];
  if (settings.method === 'lines') return splitLines(story);
  const sentences = splitSentences(story);
  if (settings.groupSentences) return groupSentences(sentences, settings.charLimit);
  return sentences.map((sentence) => sentence.trim()).filter((sentence) => sentence !== '');
}
