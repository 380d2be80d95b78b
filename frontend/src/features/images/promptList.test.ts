import { describe, expect, it } from 'vitest';
import {
  addEmpty,
  baseName,
  clear,
  editText,
  EMPTY_LIST,
  goToPosition,
  loadList,
  loadText,
  next,
  previous,
  promptsData,
  removeCurrent,
  splitPromptLines,
  type PromptList,
} from './promptList';

const list = (prompts: string[], index = 0): PromptList => ({ prompts, index, text: prompts[index] ?? '' });
const abc = list(['a', 'b', 'c']);

describe('editing', () => {
  it.each([
    ['without a list only the text changes', { prompts: [], index: 0, text: 'x' }, 'new', { prompts: [], index: 0, text: 'new' }],
    ['with a list the current entry follows', list(['a', 'b'], 1), 'B!', { prompts: ['a', 'B!'], index: 1, text: 'B!' }],
  ])('%s', (_name, start, text, expected) => {
    expect(editText(start, text)).toEqual(expected);
  });

  it('keeps an edit when moving away and back', () => {
    const edited = editText(abc, 'A2');
    expect(previous(next(edited))).toEqual({ prompts: ['A2', 'b', 'c'], index: 0, text: 'A2' });
  });
});

describe('moving between prompts', () => {
  it.each([
    ['next from the first', next, 0, 1],
    ['next from the last wraps to the first', next, 2, 0],
    ['previous from the first wraps to the last', previous, 0, 2],
    ['previous from the middle', previous, 1, 0],
  ])('%s', (_name, move, from, to) => {
    const moved = move(list(['a', 'b', 'c'], from));
    expect(moved.index).toBe(to);
    expect(moved.text).toBe(['a', 'b', 'c'][to]);
  });

  it.each([next, previous])('%o does nothing without a list', (move) => {
    const start = { prompts: [], index: 0, text: 'typed' };
    expect(move(start)).toBe(start);
  });

  it.each([
    [1, 0],
    [3, 2],
    [0, 1],
    [4, 1],
    [2.5, 1],
  ])('the number field at %s makes index %s current (from 1)', (position, index) => {
    expect(goToPosition(list(['a', 'b', 'c'], 1), position).index).toBe(index);
  });
});

describe('adding, removing, clearing', () => {
  it('adding to no list keeps the typed text as the first entry', () => {
    const { list: added, notice } = addEmpty({ prompts: [], index: 0, text: 'typed' });
    expect(added).toEqual({ prompts: ['typed', ''], index: 1, text: '' });
    expect(notice).toEqual({ kind: 'success', key: 'prompts.emptyPromptAdded', values: { index: 2 } });
  });

  it('adding to a list stores the current text and appends', () => {
    const { list: added, notice } = addEmpty({ prompts: ['a', 'b'], index: 0, text: 'a!' });
    expect(added).toEqual({ prompts: ['a!', 'b', ''], index: 2, text: '' });
    expect(notice?.values).toEqual({ index: 3 });
  });

  it.each([
    ['the last of three: the one before becomes current', 2, ['a', 'b'], 1, 3],
    ['the first of three: the next one takes its place', 0, ['b', 'c'], 0, 1],
    ['the middle of three', 1, ['a', 'c'], 1, 2],
  ])('removing %s', (_name, from, prompts, index, reported) => {
    const { list: after, notice } = removeCurrent(list(['a', 'b', 'c'], from));
    expect(after).toEqual({ prompts, index, text: prompts[index] });
    expect(notice).toEqual({ kind: 'success', key: 'prompts.promptRemoved', values: { index: reported } });
  });

  it('removing the only entry is not possible', () => {
    const single = list(['a']);
    expect(removeCurrent(single)).toEqual({ list: single });
  });

  it('clearing empties list and text', () => {
    expect(clear()).toEqual({ list: EMPTY_LIST, notice: { kind: 'success', key: 'prompts.promptsCleared' } });
  });
});

describe('loading text', () => {
  it.each([
    ['LF', 'a\nb', ['a', 'b']],
    ['CR LF', 'a\r\nb\r\n', ['a', 'b']],
    ['CR', 'a\rb', ['a', 'b']],
    ['mixed, with blanks and empty lines', 'first\r\n\n  second  \r   \n', ['first', 'second']],
    ['a prompt, an empty line, a spaced prompt and a line of spaces', 'a cat\n\n  a dog  \n    ', ['a cat', 'a dog']],
  ])('splits at %s', (_name, text, lines) => {
    expect(splitPromptLines(text)).toEqual(lines);
  });

  it('takes the lines, shows the first and names the source', () => {
    const { list: loaded, notice } = loadText(EMPTY_LIST, 'a cat\n\n  a dog  \n    ', 'story.txt');
    expect(loaded).toEqual({ prompts: ['a cat', 'a dog'], index: 0, text: 'a cat' });
    expect(notice).toEqual({ kind: 'success', key: 'toasts.promptsLoaded', values: { count: 2, filename: 'story.txt' } });
  });

  it.each(['', '  \n\r\n\t'])('text without prompts (%j) changes nothing and warns', (text) => {
    const start = list(['kept']);
    expect(loadText(start, text, 'x.txt')).toEqual({ list: start, notice: { kind: 'warning', key: 'prompts.noValidPromptsFound' } });
  });

  it.each([
    ['/Users/me/prompts/cats.txt', 'cats.txt'],
    ['C:\\prompts\\dogs.txt', 'dogs.txt'],
    ['plain.txt', 'plain.txt'],
  ])('names %s as %s', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe('loading a ready list', () => {
  it('takes entries unchanged, empty and spaced ones included', () => {
    const prompts = [' spaced ', '', 'third'];
    const { list: loaded, notice } = loadList(list(['old', 'older'], 1), prompts, 'Prompt Factory');
    expect(loaded).toEqual({ prompts, index: 0, text: ' spaced ' });
    expect(loaded.prompts).not.toBe(prompts);
    expect(notice?.values).toEqual({ count: 3, filename: 'Prompt Factory' });
  });

  it('an empty list warns and changes nothing', () => {
    expect(loadList(abc, [], 'Prompt Factory').list).toBe(abc);
    expect(loadList(abc, [], 'Prompt Factory').notice?.key).toBe('prompts.noValidPromptsFound');
  });
});

describe('prompt data', () => {
  it.each([
    ['no list', { prompts: [], index: 0, text: 'x' }, { prompts: [], hasMultiplePrompts: false }],
    ['a list of one', list(['only']), { prompts: ['only'], hasMultiplePrompts: true }],
  ])('%s', (_name, start, expected) => {
    expect(promptsData(start)).toEqual(expected);
  });

  it('is a copy', () => {
    const data = promptsData(abc);
    data.prompts.push('d');
    expect(abc.prompts).toEqual(['a', 'b', 'c']);
  });
});
