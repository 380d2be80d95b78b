// Selection of grid tiles: a set of ids and an anchor for shift ranges. Every operation returns a
// new state, so React sees the change and memoised tiles whose flag did not change stay as they are.

export interface Selection {
  ids: ReadonlySet<string>;
  anchor: string | null;
}

export const EMPTY_SELECTION: Selection = { ids: new Set(), anchor: null };

interface Shown {
  id: string;
  extension: string;
}

/**
 * A click on a tile's check box. The tile flips; with shift and an anchor that is another shown
 * tile, every shown tile between the two (both included) takes the clicked tile's new state.
 * A tile that ends up selected becomes the anchor.
 */
export function clickTile(selection: Selection, shown: readonly Shown[], id: string, shift: boolean): Selection {
  const selectNow = !selection.ids.has(id);
  const ids = new Set(selection.ids);
  const from = shift && selection.anchor !== null && selection.anchor !== id ? indexOf(shown, selection.anchor) : -1;
  const to = from >= 0 ? indexOf(shown, id) : -1;
  const range = from >= 0 && to >= 0 ? shown.slice(Math.min(from, to), Math.max(from, to) + 1) : [{ id }];
  for (const item of range) {
    if (selectNow) ids.add(item.id);
    else ids.delete(item.id);
  }
  return { ids, anchor: selectNow ? id : selection.anchor };
}

/** "Select All": every shown tile, the last one as anchor. */
export function selectAll(shown: readonly Shown[]): Selection {
  return { ids: new Set(shown.map((item) => item.id)), anchor: shown.length ? shown[shown.length - 1].id : null };
}

/**
 * Ctrl+A: selects every shown tile, except when the selection already counts as many tiles as
 * there are shown tiles that are not SVG (at least one), which clears it instead.
 */
export function toggleAll(selection: Selection, shown: readonly Shown[]): Selection {
  const notSvg = shown.filter((item) => item.extension.toLowerCase() !== 'svg').length;
  if (notSvg > 0 && selection.ids.size === notSvg) return EMPTY_SELECTION;
  return selectAll(shown);
}

/** Drops ids (deleted media, media that left the list) from the selection and as anchor. */
export function withoutIds(selection: Selection, gone: Iterable<string>): Selection {
  const ids = new Set(selection.ids);
  let anchor = selection.anchor;
  let changed = false;
  for (const id of gone) {
    changed = ids.delete(id) || changed;
    if (anchor === id) {
      anchor = null;
      changed = true;
    }
  }
  return changed ? { ids, anchor } : selection;
}

/** Keeps only the ids still present in the library. */
export function keepPresent(selection: Selection, present: ReadonlySet<string>): Selection {
  const gone = [...selection.ids].filter((id) => !present.has(id));
  if (selection.anchor !== null && !present.has(selection.anchor)) gone.push(selection.anchor);
  return gone.length ? withoutIds(selection, gone) : selection;
}

/**
 * Shift+arrow: exactly the shown tiles from the anchor to `to`, both included; the anchor stays.
 * Without an anchor among the shown tiles, `from` (the tile the focus leaves) becomes it.
 */
export function selectRange(selection: Selection, shown: readonly Shown[], from: string, to: string): Selection {
  const anchor = selection.anchor !== null && indexOf(shown, selection.anchor) >= 0 ? selection.anchor : from;
  const a = indexOf(shown, anchor);
  const b = indexOf(shown, to);
  if (a < 0 || b < 0) return selection;
  return { ids: new Set(shown.slice(Math.min(a, b), Math.max(a, b) + 1).map((item) => item.id)), anchor };
}

/** A plain arrow key: the focused tile becomes the anchor of the next Shift range; nothing else changes. */
export function withAnchor(selection: Selection, id: string): Selection {
  return selection.anchor === id ? selection : { ids: selection.ids, anchor: id };
}

/** The selected ids in shown order. */
export function selectedInOrder(selection: Selection, shown: readonly Shown[]): string[] {
  return shown.filter((item) => selection.ids.has(item.id)).map((item) => item.id);
}

function indexOf(shown: readonly Shown[], id: string): number {
  return shown.findIndex((item) => item.id === id);
}

export type GridKeyAction = 'toggle-all' | 'delete-selection' | 'delete-focused' | 'info' | 'clear' | null;

/**
 * The grid's own keys. In a text field (the filter) only Escape is the grid's; the rest edit text.
 * Delete takes the shown selection when there is one, else the tile that has the focus; I shows the
 * focused tile's details.
 */
export function gridKeyAction(
  event: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean },
  inTextField: boolean,
  hasSelection: boolean,
  onTile = false,
): GridKeyAction {
  if (event.key === 'Escape') return 'clear';
  if (inTextField) return null;
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a') return 'toggle-all';
  if (event.key === 'Delete' && hasSelection) return 'delete-selection';
  if (event.key === 'Delete' && onTile) return 'delete-focused';
  if (onTile && !event.ctrlKey && !event.metaKey && !event.altKey && event.key.toLowerCase() === 'i') return 'info';
  return null;
}
