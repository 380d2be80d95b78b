// The pointer side of zoom and pan: the box's measured size, the wheel, and dragging. The view
// itself lives with the caller, so several boxes can share one (the compare view locks them).
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { canPan, panBy, wheelFactor, zoomAt, type Point, type Size, type View } from './zoom';

/**
 * The element's inner size, followed while it changes; 0 by 0 until it is laid out. The element
 * comes from a callback ref: in a portal it appears after its owner's first render.
 */
export function useBoxSize(element: HTMLElement | null): Size {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    if (!element) return;
    const measure = () =>
      setSize((current) =>
        current.width === element.clientWidth && current.height === element.clientHeight ? current : { width: element.clientWidth, height: element.clientHeight },
      );
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  return size;
}

/** The point of a pointer event in the element's own pixels. */
export function pointIn(element: Element, event: { clientX: number; clientY: number }): Point {
  const rect = element.getBoundingClientRect();
  return { x: event.clientX - rect.left, y: event.clientY - rect.top };
}

/** The attribute (`data-zoom-box`) of an element a picture is drawn in: wheel and drags count only over one. */
const ZOOM_BOX = 'data-zoom-box';

/** The zoom box `target` is in, within `root`; null over anything else (captions, buttons). */
function zoomBoxOf(root: HTMLElement, target: EventTarget | null): Element | null {
  const box = target instanceof Element ? target.closest(`[${ZOOM_BOX}]`) : null;
  return box && root.contains(box) ? box : null;
}

export interface PanZoomOptions {
  /**
   * The element that takes the wheel (and gets the drag handlers): a zoom box, or one holding
   * several that share the view (the compare view's).
   */
  root: HTMLElement | null;
  /** The size of each zoom box. */
  boxSize: Size;
  picture: Size;
  /** The view shown now (already within the limits). */
  view: View;
  onView(view: View): void;
  /** False for what cannot zoom (a video, a picture of unknown size). */
  enabled: boolean;
}

export interface PanZoomHandlers {
  onPointerDown(event: ReactPointerEvent): void;
  onPointerMove(event: ReactPointerEvent): void;
  onPointerUp(event: ReactPointerEvent): void;
  onPointerCancel(event: ReactPointerEvent): void;
  /** A drag is moving the picture. */
  dragging: boolean;
  /** Dragging would move the picture (it is larger than the box). */
  pannable: boolean;
}

/** Wheel zoom around the pointer and drag to pan, over the zoom boxes in `root`. */
export function usePanZoom({ root, boxSize, picture, view, onView, enabled }: PanZoomOptions): PanZoomHandlers {
  // The handlers read the latest values: the wheel listener is added once per element.
  const latest = useRef({ boxSize, picture, view, onView, enabled });
  latest.current = { boxSize, picture, view, onView, enabled };
  const drag = useRef<{ pointer: number; last: Point } | null>(null);
  const [dragging, setDragging] = useState(false);

  // Added by hand: React's wheel listeners are passive, and the page must not scroll or zoom itself.
  useEffect(() => {
    const element = root;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      const { boxSize: size, picture: shape, view: current, onView: set, enabled: on } = latest.current;
      const zoomBox = zoomBoxOf(element, event.target);
      if (!on || !zoomBox) return;
      event.preventDefault();
      const next = zoomAt(current, wheelFactor(event.deltaY, event.deltaMode, size.height), pointIn(zoomBox, event), shape, size);
      // Several events may come before the next render: each builds on the one before.
      latest.current.view = next;
      set(next);
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [root]);

  const pannable = enabled && canPan(view, picture, boxSize);

  const onPointerDown = useCallback(
    (event: ReactPointerEvent) => {
      if (event.button !== 0 || !pannable || !zoomBoxOf(event.currentTarget as HTMLElement, event.target)) return;
      event.preventDefault();
      drag.current = { pointer: event.pointerId, last: { x: event.clientX, y: event.clientY } };
      // Moves beyond the box keep dragging; jsdom has no pointer capture.
      (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
      setDragging(true);
    },
    [pannable],
  );

  const onPointerMove = useCallback((event: ReactPointerEvent) => {
    const current = drag.current;
    if (!current || current.pointer !== event.pointerId) return;
    const { boxSize: size, picture: shape, view: shown, onView: set } = latest.current;
    const dx = event.clientX - current.last.x;
    const dy = event.clientY - current.last.y;
    current.last = { x: event.clientX, y: event.clientY };
    const next = panBy(shown, dx, dy, shape, size);
    latest.current.view = next;
    set(next);
  }, []);

  const end = useCallback((event: ReactPointerEvent) => {
    if (drag.current?.pointer !== event.pointerId) return;
    drag.current = null;
    setDragging(false);
  }, []);

  return { onPointerDown, onPointerMove, onPointerUp: end, onPointerCancel: end, dragging, pannable };
}
