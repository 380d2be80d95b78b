import { describe, expect, it } from 'vitest';
import {
  clickTile,
  EMPTY_SELECTION,
  gridKeyAction,
  keepPresent,
  selectAll,
  selectedInOrder,
  selectRange,
  toggleAll,
  withAnchor,
  withoutIds,
  type Selection,
} from './selection';

const shown = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => ({ id, extension: 'png' }));
const sel = (ids: string[], anchor: string | null): Selection => ({ ids: new Set(ids), anchor });
const flat = (s: Selection) => ({ ids: [...s.ids].sort(), anchor: s.anchor });

describe('clickTile', () => {
  it.each<{ what: string; start: Selection; id: string; shift: boolean; ids: string[]; anchor: string | null }>([
    { what: 'a plain click selects and anchors', start: sel([], null), id: 'c', shift: false, ids: ['c'], anchor: 'c' },
    { what: 'a plain click adds to the selection', start: sel(['a'], 'a'), id: 'd', shift: false, ids: ['a', 'd'], anchor: 'd' },
    { what: 'a plain click on a selected tile clears it and keeps the anchor', start: sel(['a', 'd'], 'd'), id: 'a', shift: false, ids: ['d'], anchor: 'd' },
    { what: 'shift selects downwards from the anchor', start: sel(['b'], 'b'), id: 'e', shift: true, ids: ['b', 'c', 'd', 'e'], anchor: 'e' },
    { what: 'shift selects upwards from the anchor', start: sel(['e'], 'e'), id: 'b', shift: true, ids: ['b', 'c', 'd', 'e'], anchor: 'b' },
    { what: 'shift on a selected tile clears the range', start: sel(['a', 'b', 'c', 'd', 'e'], 'a'), id: 'd', shift: true, ids: ['e'], anchor: 'a' },
    { what: 'shift without an anchor acts as a plain click', start: sel([], null), id: 'c', shift: true, ids: ['c'], anchor: 'c' },
    { what: 'shift with an anchor that is not shown acts as a plain click', start: sel(['zz'], 'zz'), id: 'c', shift: true, ids: ['c', 'zz'], anchor: 'c' },
    { what: 'shift on the anchor itself flips only it', start: sel(['c'], 'c'), id: 'c', shift: true, ids: [], anchor: 'c' },
  ])('$what', ({ start, id, shift, ids, anchor }) => {
    expect(flat(clickTile(start, shown, id, shift))).toEqual({ ids, anchor });
  });

  it('leaves the given selection unchanged', () => {
    const start = sel(['a'], 'a');
    clickTile(start, shown, 'c', true);
    expect(flat(start)).toEqual({ ids: ['a'], anchor: 'a' });
  });
});

describe('select all and Ctrl+A', () => {
  const mixed = [
    { id: 'a', extension: 'png' },
    { id: 'b', extension: 'svg' },
    { id: 'c', extension: 'mp4' },
  ];
  it.each<{ what: string; start: Selection; list: typeof mixed; ids: string[]; anchor: string | null }>([
    { what: 'nothing selected selects all', start: sel([], null), list: mixed, ids: ['a', 'b', 'c'], anchor: 'c' },
    { what: 'as many selected as non-SVG tiles clears', start: sel(['a', 'c'], 'c'), list: mixed, ids: [], anchor: null },
    { what: 'all selected (SVG included) selects all again', start: sel(['a', 'b', 'c'], 'c'), list: mixed, ids: ['a', 'b', 'c'], anchor: 'c' },
    { what: 'only SVG tiles shown always selects', start: sel([], null), list: [{ id: 's', extension: 'svg' }], ids: ['s'], anchor: 's' },
    { what: 'nothing shown selects nothing', start: sel(['a'], 'a'), list: [], ids: [], anchor: null },
  ])('$what', ({ start, list, ids, anchor }) => {
    expect(flat(toggleAll(start, list))).toEqual({ ids, anchor });
  });

  it('Select All anchors on the last shown tile', () => {
    expect(flat(selectAll(shown))).toEqual({ ids: ['a', 'b', 'c', 'd', 'e', 'f'], anchor: 'f' });
  });
});

describe('keyboard ranges', () => {
  it.each<{ what: string; start: Selection; from: string; to: string; ids: string[]; anchor: string | null }>([
    { what: 'the first Shift+arrow anchors on the tile it leaves', start: sel([], null), from: 'b', to: 'c', ids: ['b', 'c'], anchor: 'b' },
    { what: 'further steps grow the range from the anchor', start: sel(['b', 'c'], 'b'), from: 'c', to: 'e', ids: ['b', 'c', 'd', 'e'], anchor: 'b' },
    { what: 'stepping back shrinks it', start: sel(['b', 'c', 'd'], 'b'), from: 'd', to: 'c', ids: ['b', 'c'], anchor: 'b' },
    { what: 'crossing the anchor turns it round', start: sel(['c', 'd'], 'c'), from: 'd', to: 'a', ids: ['a', 'b', 'c'], anchor: 'c' },
    { what: 'the range replaces an earlier selection', start: sel(['f'], 'a'), from: 'a', to: 'b', ids: ['a', 'b'], anchor: 'a' },
    { what: 'an anchor that is not shown gives way to the tile left', start: sel(['zz'], 'zz'), from: 'e', to: 'f', ids: ['e', 'f'], anchor: 'e' },
  ])('$what', ({ start, from, to, ids, anchor }) => {
    expect(flat(selectRange(start, shown, from, to))).toEqual({ ids, anchor });
  });

  it('a plain arrow moves only the anchor', () => {
    const start = sel(['a', 'b'], 'b');
    expect(flat(withAnchor(start, 'e'))).toEqual({ ids: ['a', 'b'], anchor: 'e' });
    expect(withAnchor(start, 'b')).toBe(start);
  });
});

describe('removing ids', () => {
  it.each<{ what: string; start: Selection; gone: string[]; ids: string[]; anchor: string | null }>([
    { what: 'a deleted anchor is dropped', start: sel(['a', 'b'], 'b'), gone: ['b'], ids: ['a'], anchor: null },
    { what: 'other ids keep the anchor', start: sel(['a', 'b'], 'b'), gone: ['a', 'x'], ids: ['b'], anchor: 'b' },
    { what: 'an unselected anchor is dropped too', start: sel([], 'c'), gone: ['c'], ids: [], anchor: null },
  ])('$what', ({ start, gone, ids, anchor }) => {
    expect(flat(withoutIds(start, gone))).toEqual({ ids, anchor });
  });

  it('returns the same state when nothing changes, so nothing re-renders', () => {
    const start = sel(['a'], 'a');
    expect(withoutIds(start, ['q'])).toBe(start);
    expect(keepPresent(start, new Set(['a', 'b']))).toBe(start);
  });

  it('keeps only ids still present', () => {
    expect(flat(keepPresent(sel(['a', 'b', 'c'], 'c'), new Set(['a', 'b'])))).toEqual({ ids: ['a', 'b'], anchor: null });
  });

  it('lists the selection in shown order', () => {
    expect(selectedInOrder(sel(['e', 'a', 'c', 'zz'], 'a'), shown)).toEqual(['a', 'c', 'e']);
    expect(selectedInOrder(EMPTY_SELECTION, shown)).toEqual([]);
  });
});

describe('gridKeyAction', () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    ['Delete on a tile without a selection', key('Delete'), false, false, 'delete-focused', true],
    ['Delete on a tile with a selection', key('Delete'), false, true, 'delete-selection', true],
    ['Delete in the filter with a tile focused before', key('Delete'), true, false, null, false],
    ['I on a tile', key('I'), false, true, 'info', true],
    ['i on a tile', key('i'), false, false, 'info', true],
    ['i typed in the search box', key('i'), true, false, null, false],
    ['i on the grid itself, no tile focused', key('i'), false, false, null, false],
    ['Ctrl+I on a tile', key('i', { ctrlKey: true }), false, false, null, true],
  ])('%s', (_what, event, inTextField, hasSelection, action, onTile) => {
    expect(gridKeyAction(event, inTextField, hasSelection, onTile)).toBe(action);
  });

  it.each([
    ['Ctrl+A', key('a', { ctrlKey: true }), false, false, 'toggle-all'],
    ['Cmd+A', key('a', { metaKey: true }), false, false, 'toggle-all'],
    ['Ctrl+Shift+A (capital)', key('A', { ctrlKey: true }), false, false, 'toggle-all'],
    ['plain a', key('a'), false, true, null],
    ['Delete with a selection', key('Delete'), false, true, 'delete-selection'],
    ['Delete without a selection', key('Delete'), false, false, null],
    ['Escape', key('Escape'), false, false, 'clear'],
    ['Ctrl+A while typing in the filter', key('a', { ctrlKey: true }), true, false, null],
    ['Delete while typing in the filter', key('Delete'), true, true, null],
    ['Escape while typing in the filter', key('Escape'), true, true, 'clear'],
  ])('%s', (_what, event, inTextField, hasSelection, action) => {
    expect(gridKeyAction(event, inTextField, hasSelection)).toBe(action);
  });
});
