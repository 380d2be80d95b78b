// The rows of a fixed-height list to build: those in and near the scrolled element's viewport, by
// the media grid's arithmetic. The scroll position is read once per frame at most, and the state
// changes only when the built rows change.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { scrollTopToShow, visibleRows, type RowWindow } from '@/features/media/virtualGrid';

/** Rows built beyond the visible ones, above and below. */
export const OVERSCAN = 8;
/** Height assumed until the element has been measured (jsdom measures nothing). */
export const DEFAULT_HEIGHT = 480;

export function useRowWindow(scroller: RefObject<HTMLElement | null>, rows: number, rowHeight: number) {
  const [rowWindow, setRowWindow] = useState<RowWindow>({ start: 0, end: 0 });
  const measured = useRef({ top: 0, height: DEFAULT_HEIGHT });

  const update = useCallback(() => {
    const { top, height } = measured.current;
    const next = visibleRows(top, height, rows, rowHeight, OVERSCAN);
    setRowWindow((current) => (current.start === next.start && current.end === next.end ? current : next));
  }, [rows, rowHeight]);
  const latest = useRef(update);
  latest.current = update;
  useLayoutEffect(update, [update]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    let frame: number | null = null;
    const read = () => {
      frame = null;
      measured.current = { top: element.scrollTop, height: element.clientHeight || DEFAULT_HEIGHT };
      latest.current();
    };
    // The listener is passive: it never holds the scroll back.
    const onScroll = () => {
      if (frame === null) frame = requestAnimationFrame(read);
    };
    read();
    element.addEventListener('scroll', onScroll, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(read);
    observer?.observe(element);
    return () => {
      element.removeEventListener('scroll', onScroll);
      observer?.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [scroller]);

  /** Scrolls `row` into view when it is not (the keyboard moved to it) and builds it at once. */
  const reveal = useCallback(
    (row: number) => {
      const element = scroller.current;
      if (!element) return;
      const height = element.clientHeight || DEFAULT_HEIGHT;
      const scrollTop = scrollTopToShow(row, element.scrollTop, height, rowHeight);
      if (scrollTop !== element.scrollTop) element.scrollTop = scrollTop;
      measured.current = { top: scrollTop, height };
      latest.current();
    },
    [scroller, rowHeight],
  );

  return { rowWindow, reveal };
}
