import { describe, expect, it } from 'vitest';
import { charCount, groupSentences, previewPieces, splitLines, splitSentences, type SplitSettings } from './split';

const lines: SplitSettings = { method: 'lines', groupSentences: true, charLimit: 1000 };
const single: SplitSettings = { method: 'sentences', groupSentences: false, charLimit: 1000 };
const grouped = (charLimit: number): SplitSettings => ({ method: 'sentences', groupSentences: true, charLimit });

/** A sentence of exactly 30 characters, its end mark and space included. */
const sentence30 = (n: number) => `Sentence number ${String(n).padStart(2, '0')} is here now`.slice(0, 28) + '. ';
const twelve = Array.from({ length: 12 }, (_, i) => sentence30(i)).join('');

describe('splitLines', () => {
  it.each([
    ['three lines, one blank', 'a fox\n\n  a whale  ', ['a fox', 'a whale']],
    ['Windows line ends', 'one\r\ntwo\r\n', ['one', 'two']],
    ['only white space', ' \n\t\n ', []],
    ['one line', 'just one', ['just one']],
  ])('%s', (_name, text, expected) => {
    expect(splitLines(text)).toEqual(expected);
  });
});

describe('splitSentences', () => {
  it.each([
    ['end marks with their white space', 'One. Two! Three?', ['One. ', 'Two! ', 'Three?']],
    ['runs of marks stay together', 'Wait... What?! Yes', ['Wait... ', 'What?! ', 'Yes']],
    ['trailing text without an end mark', 'A full one. and a tail', ['A full one. ', 'and a tail']],
    ['line breaks after a mark', 'First.\n\nSecond.', ['First.\n\n', 'Second.']],
    ['nothing but white space', '   \n ', []],
  ])('%s', (_name, text, expected) => {
    expect(splitSentences(text)).toEqual(expected);
  });
});

describe('groupSentences', () => {
  it('packs twelve 30-character sentences three to a piece under a limit of 100', () => {
    const sentences = Array.from({ length: 12 }, (_, i) => sentence30(i));
    expect(sentences.every((s) => s.length === 30)).toBe(true);
    const pieces = groupSentences(sentences, 100);
    expect(pieces).toHaveLength(4);
    expect(pieces[0]).toBe((sentences[0] + sentences[1] + sentences[2]).trim());
  });

  it.each([
    ['a single over-long sentence stays whole', ['x'.repeat(150) + '.'], 100, ['x'.repeat(150) + '.']],
    ['an over-long sentence between short ones gets a piece of its own', ['Short. ', 'y'.repeat(120) + '. ', 'End.'], 100, ['Short.', 'y'.repeat(120) + '.', 'End.']],
    ['a sum exactly at the limit still fits', ['a'.repeat(48) + '. ', 'b'.repeat(49) + '.'], 100, ['a'.repeat(48) + '. ' + 'b'.repeat(49) + '.']],
    ['one character over the limit splits', ['a'.repeat(49) + '. ', 'b'.repeat(49) + '.'], 100, ['a'.repeat(49) + '.', 'b'.repeat(49) + '.']],
    ['no sentences, no pieces', [], 100, []],
  ])('%s', (_name, sentences, limit, expected) => {
    expect(groupSentences(sentences, limit)).toEqual(expected);
  });

  it('counts characters, not UTF-16 units', () => {
    // Ten two-unit characters are ten characters: 10 + 90 = 100 fits.
    const emoji = '🦊'.repeat(9) + '.';
    expect(charCount(emoji)).toBe(10);
    expect(groupSentences([emoji, 'z'.repeat(90)], 100)).toHaveLength(1);
  });
});

describe('previewPieces', () => {
  it.each<[string, string, SplitSettings, string[]]>([
    ['lines: three lines, one blank, give two pieces', 'a fox\n\na whale', lines, ['a fox', 'a whale']],
    ['sentences one by one keep their end marks', 'One. Two! Three?', single, ['One.', 'Two!', 'Three?']],
    ['sentences grouped within the limit', 'One. Two! Three?', grouped(100), ['One. Two! Three?']],
    ['sentences grouped: twelve of 30 characters by 100', twelve, grouped(100), [0, 3, 6, 9].map((i) => twelve.slice(i * 30, i * 30 + 90).trim())],
    ['a blank story gives nothing', '  \n  ', grouped(100), []],
    ['lines mode ignores end marks', 'One. Two.\nThree.', lines, ['One. Two.', 'Three.']],
  ])('%s', (_name, story, settings, expected) => {
    expect(previewPieces(story, settings)).toEqual(expected);
  });
});
