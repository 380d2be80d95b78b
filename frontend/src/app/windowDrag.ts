// The title bar, the sidebar and the media header move the window when dragged. Elements marked
// with data-window-control (and plain interactive elements) keep their clicks.
import type { MouseEvent } from 'react';
import * as win from '../window';

export const WINDOW_CONTROL = { 'data-window-control': '' } as const;

const CONTROL_SELECTOR = '[data-window-control], button, input, textarea, select, a, [role="button"], [role="combobox"]';

export function isWindowControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(CONTROL_SELECTOR) !== null;
}

// Window operations fail only where there is no window to operate; nothing on screen depends on them.
export function quietly(operation: Promise<unknown>): void {
  operation.catch(() => undefined);
}

/** mousedown handler of a drag region. */
export function startWindowDrag(event: MouseEvent): void {
  if (event.button !== 0 || isWindowControl(event.target)) return;
  quietly(win.startDrag());
}
