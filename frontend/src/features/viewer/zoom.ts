// Zoom and pan of a picture in a box, as plain numbers. A view places the picture's top-left
// corner at (x, y) of the box, in box pixels, drawn `scale` box pixels per picture pixel. Every
// function returns a view the picture cannot leave the box in: a picture smaller than the box
// stays centred on that axis, a larger one always covers it.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface View {
  scale: number;
  x: number;
  y: number;
}

/** The closest zoom: 16 box pixels per picture pixel (or the fit, for a tiny picture in a big box). */
export const MAX_SCALE = 16;
/** One step of the zoom keys and buttons. */
export const ZOOM_STEP = 1.25;
/** How fast the wheel zooms: a factor of e per this many pixels of wheel movement. */
const WHEEL_PIXELS_PER_E = 500;
const LINE_PIXELS = 16;

function usable(size: Size): boolean {
  return size.width > 0 && size.height > 0 && Number.isFinite(size.width) && Number.isFinite(size.height);
}

/** The scale that shows the whole picture as large as the box allows; 1 while a size is unknown. */
export function fitScale(picture: Size, box: Size): number {
  if (!usable(picture) || !usable(box)) return 1;
  return Math.min(box.width / picture.width, box.height / picture.height);
}

/** From the smaller of fit and 1:1 (smaller shows nothing more) to the larger of fit and MAX_SCALE. */
export function scaleLimits(picture: Size, box: Size): { min: number; max: number } {
  const fit = fitScale(picture, box);
  return { min: Math.min(fit, 1), max: Math.max(fit, MAX_SCALE) };
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/** One axis: centred when the picture is narrower than the box, else covering it. */
function clampOffset(offset: number, drawn: number, room: number): number {
  if (drawn <= room) return (room - drawn) / 2;
  return clamp(offset, room - drawn, 0);
}

/** The view brought within the limits: scale in range, picture in view. */
export function clampView(view: View, picture: Size, box: Size): View {
  const { min, max } = scaleLimits(picture, box);
  const scale = clamp(Number.isFinite(view.scale) ? view.scale : 1, min, max);
  return {
    scale,
    x: clampOffset(Number.isFinite(view.x) ? view.x : 0, picture.width * scale, box.width),
    y: clampOffset(Number.isFinite(view.y) ? view.y : 0, picture.height * scale, box.height),
  };
}

/** The whole picture, as large as fits, centred. */
export function fitView(picture: Size, box: Size): View {
  return clampView({ scale: fitScale(picture, box), x: 0, y: 0 }, picture, box);
}

/** The view at `scale`, keeping the picture point under `point` (box pixels) where it is. */
export function zoomTo(view: View, scale: number, point: Point, picture: Size, box: Size): View {
  const { min, max } = scaleLimits(picture, box);
  const next = clamp(scale, min, max);
  const ratio = next / view.scale;
  return clampView({ scale: next, x: point.x - (point.x - view.x) * ratio, y: point.y - (point.y - view.y) * ratio }, picture, box);
}

/** Zooms by `factor` (above 1 closer) around `point`. */
export function zoomAt(view: View, factor: number, point: Point, picture: Size, box: Size): View {
  return zoomTo(view, view.scale * factor, point, picture, box);
}

/** The box's centre: where the keys and buttons zoom around. */
export function boxCentre(box: Size): Point {
  return { x: box.width / 2, y: box.height / 2 };
}

/** 1:1, one picture pixel per box pixel, around `point` (the centre by default). */
export function actualSizeView(view: View, picture: Size, box: Size, point: Point = boxCentre(box)): View {
  return zoomTo(view, 1, point, picture, box);
}

/** Moves the picture by (dx, dy) box pixels, no further than its edges allow. */
export function panBy(view: View, dx: number, dy: number, picture: Size, box: Size): View {
  return clampView({ scale: view.scale, x: view.x + dx, y: view.y + dy }, picture, box);
}

/** True when the picture is larger than the box on some axis, so dragging moves it. */
export function canPan(view: View, picture: Size, box: Size): boolean {
  return picture.width * view.scale > box.width + 0.5 || picture.height * view.scale > box.height + 0.5;
}

/** WheelEvent.deltaMode values. */
const DOM_DELTA_LINE = 1;
const DOM_DELTA_PAGE = 2;

/** The zoom factor of one wheel event: up (negative delta) zooms in; lines and pages read as pixels. */
export function wheelFactor(deltaY: number, deltaMode: number, pageHeight: number): number {
  const pixels = deltaMode === DOM_DELTA_LINE ? deltaY * LINE_PIXELS : deltaMode === DOM_DELTA_PAGE ? deltaY * pageHeight : deltaY;
  if (!Number.isFinite(pixels)) return 1;
  return Math.exp(-pixels / WHEEL_PIXELS_PER_E);
}

/** The CSS transform of a view, for an element of the picture's size with its origin at the top left. */
export function transformOf(view: View): string {
  return `translate(${round(view.x)}px, ${round(view.y)}px) scale(${round(view.scale, 10000)})`;
}

function round(value: number, precision = 100): number {
  return Math.round(value * precision) / precision;
}
