import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { MediaTile, tileElementId, type MediaTileProps, type TileContext } from './MediaTile';
import type { Selection } from './selection';
import type { TileWatcher } from './tileWatcher';
import type { MediaFile } from './types';
import {
  contentTop,
  GRID_INSET,
  gridHeight,
  ROW_HEIGHT,
  rowCount,
  rowItems,
  scrollMap,
  TILE_GAP,
  visibleRows,
  type RowWindow,
} from './virtualGrid';

// The scrolled part of the grid. It owns the row window, so a scroll re-renders only this list of
// rows, never the header with its menus and hints; and each row is memoised, so a step of the
// scroll renders just the rows that come into the window. The rows sit in a layer placed at the
// first built row, so that their own offsets stay small; a grid taller than a browser lets an
// element be scrolls a shorter area (see scrollMap), and the layer then follows every scroll.

/** The rows' layer is placed at a multiple of this many rows. */
export const LAYER_STEP_ROWS = 1024;

/** The scroll position is read at most this often. */
export const SCROLL_SAMPLE_MS = 16;

export interface GridRowsProps {
  scroller: RefObject<HTMLDivElement | null>;
  shown: readonly MediaFile[];
  columns: number;
  viewportHeight: number;
  selection: Selection;
  newIds: ReadonlySet<string>;
  /** The tile in the Tab order: the last focused one while it is shown, else the first. */
  tabStop: string | null;
  language: string;
  context: TileContext;
  watcher: TileWatcher;
}

export const GridRows = memo(function GridRows({
  scroller,
  shown,
  columns,
  viewportHeight,
  selection,
  newIds,
  tabStop,
  language,
  context,
  watcher,
}: GridRowsProps) {
  const rows = rowCount(shown.length, columns);
  const [rowWindow, setRowWindow] = useState<RowWindow>({ start: 0, end: 0 });
  const map = useMemo(() => scrollMap(gridHeight(rows) + TILE_GAP, viewportHeight), [rows, viewportHeight]);

  const scrollTop = useRef(0);
  const updateWindow = useCallback(() => {
    const next = visibleRows(contentTop(scrollTop.current, map), viewportHeight, rows);
    setRowWindow((current) => (current.start === next.start && current.end === next.end ? current : next));
  }, [viewportHeight, rows, map]);
  useLayoutEffect(updateWindow, [updateWindow]);

  const layer = useRef<HTMLDivElement>(null);
  const tileLayer = useRef<HTMLDivElement>(null);
  // Moves in steps, so that the memoised rows keep their props while the window moves.
  const base = rowWindow.start - (rowWindow.start % LAYER_STEP_ROWS);
  const placement = useRef({ map, base });
  placement.current = { map, base };
  const placeLayer = useCallback(() => {
    const { map: current, base } = placement.current;
    const top = scrollTop.current;
    const transform = `translateY(${top - contentTop(top, current) + base * ROW_HEIGHT}px)`;
    if (layer.current) layer.current.style.transform = transform;
    if (tileLayer.current) tileLayer.current.style.transform = transform;
  }, []);
  useLayoutEffect(placeLayer);

  // Sampled, and state changed only when the built rows change, so scrolling within a row costs
  // no render. The listener is passive: it never holds the scroll back.
  const latestUpdate = useRef(updateWindow);
  latestUpdate.current = updateWindow;
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    let lastSample = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const sample = () => {
      lastSample = performance.now();
      scrollTop.current = element.scrollTop;
      latestUpdate.current();
    };
    const onScroll = () => {
      if (placement.current.map.ratio !== 1) {
        scrollTop.current = element.scrollTop;
        placeLayer();
      }
      if (timer) return;
      const wait = SCROLL_SAMPLE_MS - (performance.now() - lastSample);
      if (wait <= 0) sample();
      else
        timer = setTimeout(() => {
          timer = null;
          sample();
        }, wait);
    };
    // The grid may come back (after an emptying filter, say) with the area already scrolled.
    scrollTop.current = element.scrollTop;
    latestUpdate.current();
    element.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      element.removeEventListener('scroll', onScroll);
      if (timer) clearTimeout(timer);
    };
  }, [scroller, placeLayer]);

  useEffect(() => watcher.rewatchUnloaded(), [watcher, rowWindow, columns, shown]);

  const selecting = selection.ids.size > 0;
  const last = Math.min(rowWindow.end, rows);
  // The rows name their tiles; the tiles themselves are one list keyed by id, each placed on its
  // own, so that a tile moving to another place (new files before it) keeps its element and its
  // loaded picture, and only its placement changes.
  const rowElements = [];
  for (let row = rowWindow.start; row < last; row++) {
    rowElements.push(<GridRow key={row} row={row} base={base} shown={shown} columns={columns} />);
  }
  const slots = [];
  const end = Math.min(shown.length, last * columns);
  for (let index = rowWindow.start * columns; index < end; index++) {
    const item = shown[index];
    const row = Math.floor(index / columns);
    slots.push(
      <TileSlot
        key={item.id}
        column={index - row * columns}
        columns={columns}
        top={(row - base) * ROW_HEIGHT}
        item={item}
        selected={selection.ids.has(item.id)}
        selecting={selecting}
        isNew={newIds.has(item.id)}
        tabStop={tabStop === item.id}
        language={language}
        context={context}
      />,
    );
  }
  // The tiles sit beside the grid element, not in it: the grid holds its rows only, and each row
  // owns its tiles (aria-owns), as assistive technology reads a grid.
  return (
    <>
      <div
        className="relative w-full"
        style={{ height: map.areaHeight }}
        data-testid="media-rows"
        role="grid"
        aria-label={context.t('media.gridLabel')}
        aria-multiselectable
        aria-rowcount={rows}
        aria-colcount={columns}
      >
        <div ref={layer} className="absolute inset-x-0 top-0" role="presentation">
          {rowElements}
        </div>
      </div>
      <div ref={tileLayer} className="absolute inset-x-0 top-0" role="presentation" data-testid="media-tiles">
        {slots}
      </div>
    </>
  );
});

interface GridRowProps {
  row: number;
  /** The first built row, where the rows' layer is placed. */
  base: number;
  shown: readonly MediaFile[];
  columns: number;
}

/** A row of the grid for assistive technology: it owns its tiles, which sit beside it. */
const GridRow = memo(function GridRow({ row, base, shown, columns }: GridRowProps) {
  const { from, to } = rowItems(row, columns, shown.length);
  const owned = [];
  for (let index = from; index < to; index++) owned.push(tileElementId(shown[index].id));
  const style: CSSProperties = {
    top: (row - base) * ROW_HEIGHT,
    left: GRID_INSET,
    right: GRID_INSET,
    height: ROW_HEIGHT - TILE_GAP,
    pointerEvents: 'none',
  };
  return <div className="absolute" style={style} role="row" aria-rowindex={row + 1} aria-owns={owned.join(' ')} />;
});

interface TileSlotProps extends MediaTileProps {
  column: number;
  columns: number;
  /** From the rows' layer. */
  top: number;
}

/**
 * Where one tile sits: a column of its row, by transform. A tile that moves re-renders this box
 * alone; the tile inside keeps its props and is not rendered again.
 */
const TileSlot = memo(function TileSlot({ column, columns, top, ...tile }: TileSlotProps) {
  const style: CSSProperties = {
    top: 0,
    left: GRID_INSET,
    width: `calc((100% - ${2 * GRID_INSET + (columns - 1) * TILE_GAP}px) / ${columns})`,
    height: ROW_HEIGHT - TILE_GAP,
    // The percentage is the box's own width: one column step is a tile and a gap.
    transform: `translate(calc(${column} * (100% + ${TILE_GAP}px)), ${top}px)`,
    // A tile's size never depends on its content, and nothing inside it lays out anything outside:
    // a tile coming in lays out on its own. Not paint: a selected tile's ring reaches past it.
    contain: 'size layout style',
  };
  return (
    <div className="absolute grid" style={style} role="presentation" data-testid="media-slot">
      <MediaTile {...tile} />
    </div>
  );
});
