// Two to four pictures side by side (two also as a slider, one revealed over the other), zoomed and
// panned together: one view for all, so the same detail of each is in the same place. The rating
// and flag keys mark the active picture: the one the pointer was last over or that last took the
// focus, outlined so it is always clear which one a key will mark.
import * as Dialog from '@radix-ui/react-dialog';
import { ChevronsLeftRight, Columns2, Maximize, SplitSquareHorizontal, XIcon, ZoomIn, ZoomOut } from 'lucide-react';
import { useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { Button } from '@/components/ui';
import { isVideo } from '@/features/media/dragData';
import type { MediaFile } from '@/features/media/types';
import { keyToMarkAction, NO_MARKS, type Flag, type MarksOf, type Rating } from '@/features/viewer/marks';
import { MarksBar } from '@/features/viewer/MarksBar';
import { PictureFrame } from '@/features/viewer/PictureFrame';
import { fullSizeUrl } from '@/features/viewer/pictures';
import { pointIn, useBoxSize, usePanZoom } from '@/features/viewer/usePanZoom';
import { KEEP_PRESSES_INSIDE, restoreFocus } from '@/features/viewer/Viewer';
import { viewKeyAction } from '@/features/viewer/viewKeys';
import { actualSizeView, boxCentre, clampView, fitView, ZOOM_STEP, zoomAt, type Size, type View } from '@/features/viewer/zoom';
import { useLanguage } from '@/lib/i18n';
import { cn } from '@/lib/utils';

export type CompareLayout = 'side' | 'slider';

export interface CompareProps {
  /** The pictures, 2 to 4 (more are left out). */
  items: readonly MediaFile[];
  marks?: MarksOf;
  onRate(ids: string[], rating: Rating): void;
  onFlag(ids: string[], flag: Flag): void;
  /** Escape or the close button; the active picture's id, for the grid's focus. */
  onClose(activeId: string | null): void;
  /** How it opens; the slider only for two pictures. */
  layout?: CompareLayout;
}

export const MAX_COMPARED = 4;
/** How far one arrow key moves the slider's divider, as a share of the width. */
export const DIVIDER_STEP = 0.05;

const NO_SIZE: Size = { width: 0, height: 0 };

/**
 * The frame every picture is fitted into: as wide as the widest and as high as the highest. Pictures
 * of one size (variants of one prompt) fill it exactly, so 1:1 is 1:1 for each.
 */
export function sharedFrame(items: readonly MediaFile[], natural: Readonly<Record<string, Size>>): Size {
  let width = 0;
  let height = 0;
  for (const item of items) {
    if (isVideo(item)) continue;
    const size = item.width > 0 && item.height > 0 ? { width: item.width, height: item.height } : natural[item.id];
    if (!size) continue;
    width = Math.max(width, size.width);
    height = Math.max(height, size.height);
  }
  return width > 0 && height > 0 ? { width, height } : NO_SIZE;
}

function clampShare(value: number): number {
  return Math.min(1, Math.max(0, value));
}

export function Compare({ items: given, marks, onRate, onFlag, onClose, layout: initialLayout = 'side' }: CompareProps) {
  const { t, effectiveLanguage } = useLanguage();
  const items = given.slice(0, MAX_COMPARED);
  const sliderPossible = items.length === 2 && !items.some(isVideo);
  const [chosenLayout, setLayout] = useState<CompareLayout>(initialLayout);
  const layout: CompareLayout = sliderPossible ? chosenLayout : 'side';
  const [active, setActive] = useState(0);
  const activeItem = items[Math.min(active, items.length - 1)];
  const [divider, setDivider] = useState(0.5);
  const [natural, setNatural] = useState<Record<string, Size>>({});

  const contentRef = useRef<HTMLDivElement>(null);
  const [opener] = useState(() => (typeof document === 'undefined' ? null : document.activeElement));
  // Every zoom box has the first one's size: the side-by-side panes share the width evenly.
  const [firstBox, setFirstBox] = useState<HTMLDivElement | null>(null);
  const [panes, setPanes] = useState<HTMLDivElement | null>(null);
  const box = useBoxSize(firstBox);
  const frame = sharedFrame(items, natural);
  const zoomable = frame.width > 0 && box.width > 0;
  // One view for all pictures; none is the fit, which follows the box.
  const [shared, setShared] = useState<View | null>(null);
  const view = shared ? clampView(shared, frame, box) : fitView(frame, box);
  const panZoom = usePanZoom({ root: panes, boxSize: box, picture: frame, view, onView: setShared, enabled: zoomable });
  const dividerDrag = useRef<number | null>(null);

  const zoomBy = (factor: number) => {
    if (zoomable) setShared(zoomAt(view, factor, boxCentre(box), frame, box));
  };
  const actualSize = () => {
    if (zoomable) setShared(actualSizeView(view, frame, box));
  };
  const fit = () => setShared(null);
  const close = () => onClose(activeItem?.id ?? null);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented || !activeItem) return;
    if (event.target instanceof HTMLMediaElement) return;
    const mark = keyToMarkAction(event);
    if (mark) {
      event.preventDefault();
      if ('rating' in mark) onRate([activeItem.id], mark.rating);
      else onFlag([activeItem.id], mark.flag);
      return;
    }
    const action = viewKeyAction(event);
    if (action === 'zoom-in') zoomBy(ZOOM_STEP);
    else if (action === 'zoom-out') zoomBy(1 / ZOOM_STEP);
    else if (action === 'toggle-actual-size') {
      if (Math.abs(view.scale - 1) < 1e-6) fit();
      else actualSize();
    } else if (action === 'fit') fit();
    else return;
    event.preventDefault();
  };

  // The slider: which side the pointer is on says which picture is active; the divider drags.
  const onSliderPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const share = box.width > 0 ? pointIn(event.currentTarget, event).x / box.width : 0.5;
    if (dividerDrag.current === event.pointerId) {
      setDivider(clampShare(share));
      return;
    }
    setActive(share < divider ? 0 : 1);
  };
  const onDividerPointerDown = (event: ReactPointerEvent) => {
    if (event.button !== 0) return;
    // The divider's drag is not a pan.
    event.stopPropagation();
    event.preventDefault();
    dividerDrag.current = event.pointerId;
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
  };
  const onDividerPointerEnd = (event: ReactPointerEvent) => {
    if (dividerDrag.current === event.pointerId) dividerDrag.current = null;
  };
  const onDividerKeyDown = (event: KeyboardEvent) => {
    const to =
      event.key === 'ArrowLeft' ? divider - DIVIDER_STEP : event.key === 'ArrowRight' ? divider + DIVIDER_STEP : event.key === 'Home' ? 0 : event.key === 'End' ? 1 : null;
    if (to === null) return;
    event.preventDefault();
    setDivider(clampShare(to));
  };

  const percent = new Intl.NumberFormat(effectiveLanguage, { style: 'percent', maximumFractionDigits: 0 }).format(view.scale);
  const remember = (id: string, size: Size) => setNatural((current) => (current[id] ? current : { ...current, [id]: size }));
  const picture = (item: MediaFile) =>
    isVideo(item) ? (
      <video key={item.id} src={fullSizeUrl(item)} controls playsInline className="absolute inset-0 size-full object-contain" data-testid="compare-video" />
    ) : (
      <PictureFrame key={item.id} item={item} frame={box.width > 0 ? frame : NO_SIZE} view={view} onNaturalSize={remember} t={t} />
    );
  const caption = (item: MediaFile, index: number) => {
    const itemMarks = marks?.(item.id) ?? NO_MARKS;
    return (
      <div
        key={item.id}
        data-testid="compare-caption"
        // Focusing a caption (or a control in it) makes its picture the active one.
        tabIndex={0}
        role="group"
        aria-label={item.filename}
        onFocus={() => setActive(index)}
        className={cn('flex min-w-0 flex-col gap-1 rounded-md px-2 py-1 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50', index === active && 'bg-accent')}
      >
        <span className="truncate text-sm font-medium" title={item.filename}>
          {item.filename}
          {index === active && <span className="sr-only"> — {t('compare.active')}</span>}
        </span>
        <MarksBar marks={itemMarks} name={item.filename} t={t} onRate={(rating) => onRate([item.id], rating)} onFlag={(flag) => onFlag([item.id], flag)} />
        {itemMarks.prompt && (
          <p className="line-clamp-2 text-xs text-muted-foreground" title={itemMarks.prompt} data-testid="compare-prompt">
            {itemMarks.prompt}
          </p>
        )}
      </div>
    );
  };
  const panHandlers = {
    onPointerDown: panZoom.onPointerDown,
    onPointerMove: panZoom.onPointerMove,
    onPointerUp: panZoom.onPointerUp,
    onPointerCancel: panZoom.onPointerCancel,
  };
  const grab = panZoom.pannable && (panZoom.dragging ? 'cursor-grabbing' : 'cursor-grab');

  return (
    <Dialog.Root open onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-background" />
        <Dialog.Content
          ref={contentRef}
          aria-modal="true"
          aria-describedby={undefined}
          data-testid="compare"
          data-layout={layout}
          className="fixed inset-0 z-50 flex flex-col bg-background text-foreground outline-none"
          onKeyDown={onKeyDown}
          {...KEEP_PRESSES_INSIDE}
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            contentRef.current?.focus({ preventScroll: true });
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            restoreFocus(opener);
          }}
        >
          <header className="flex h-12 flex-none items-center gap-2 border-b px-3">
            <Dialog.Title className="min-w-0 flex-1 truncate text-sm font-medium">{t('compare.title', { count: items.length })}</Dialog.Title>
            {sliderPossible && (
              <div className="flex items-center gap-1">
                <Button variant={layout === 'side' ? 'secondary' : 'ghost'} size="sm" aria-pressed={layout === 'side'} onClick={() => setLayout('side')} data-testid="compare-side">
                  <Columns2 />
                  {t('compare.sideBySide')}
                </Button>
                <Button variant={layout === 'slider' ? 'secondary' : 'ghost'} size="sm" aria-pressed={layout === 'slider'} onClick={() => setLayout('slider')} data-testid="compare-slider">
                  <SplitSquareHorizontal />
                  {t('compare.slider')}
                </Button>
                <span className="mx-1 h-5 w-px bg-border" aria-hidden />
              </div>
            )}
            <Button variant="ghost" size="icon-sm" aria-label={t('viewer.zoomOut')} title={`${t('viewer.zoomOut')} [-]`} disabled={!zoomable} onClick={() => zoomBy(1 / ZOOM_STEP)}>
              <ZoomOut />
            </Button>
            <span className="w-12 text-center text-xs text-muted-foreground tabular-nums" data-testid="compare-zoom">
              {zoomable ? percent : ''}
            </span>
            <Button variant="ghost" size="icon-sm" aria-label={t('viewer.zoomIn')} title={`${t('viewer.zoomIn')} [+]`} disabled={!zoomable} onClick={() => zoomBy(ZOOM_STEP)}>
              <ZoomIn />
            </Button>
            <Button variant="outline" size="sm" aria-label={t('viewer.actualSize')} title={`${t('viewer.actualSize')} [Z]`} disabled={!zoomable} onClick={actualSize} data-testid="compare-actual-size">
              1:1
            </Button>
            <Button variant="outline" size="sm" title={`${t('viewer.fitHint')} [F]`} disabled={!zoomable} onClick={fit} data-testid="compare-fit">
              <Maximize />
              {t('viewer.fit')}
            </Button>
            <Dialog.Close asChild>
              <Button variant="ghost" size="icon-sm" aria-label={t('compare.close')} title={`${t('compare.close')} [Esc]`} data-testid="compare-close">
                <XIcon />
              </Button>
            </Dialog.Close>
          </header>
          {layout === 'side' ? (
            <div
              ref={setPanes}
              className="grid min-h-0 flex-1 gap-2 p-2"
              style={{ gridTemplateColumns: `repeat(${items.length}, minmax(0, 1fr))` }}
              {...panHandlers}
            >
              {items.map((item, index) => (
                <div
                  key={item.id}
                  data-testid="compare-pane"
                  data-active={index === active || undefined}
                  onPointerEnter={() => setActive(index)}
                  onPointerMove={() => setActive(index)}
                  className={cn('flex min-h-0 min-w-0 flex-col gap-1 rounded-md p-1', index === active && 'ring-2 ring-primary')}
                >
                  <div
                    ref={index === 0 ? setFirstBox : undefined}
                    data-zoom-box
                    data-testid="compare-stage"
                    className={cn('relative min-h-0 flex-1 touch-none overflow-hidden rounded bg-muted select-none', grab)}
                  >
                    {picture(item)}
                  </div>
                  {caption(item, index)}
                </div>
              ))}
            </div>
          ) : (
            <div ref={setPanes} className="flex min-h-0 flex-1 flex-col gap-1 p-2" {...panHandlers}>
              <div
                ref={setFirstBox}
                data-zoom-box
                data-testid="compare-stage"
                className={cn('relative min-h-0 flex-1 touch-none overflow-hidden rounded bg-muted select-none', grab)}
                onPointerMove={onSliderPointerMove}
              >
                <div className="absolute inset-0" data-testid="compare-layer">
                  {picture(items[0])}
                </div>
                <div className="absolute inset-0" data-testid="compare-layer" style={{ clipPath: `inset(0 0 0 ${(divider * 100).toFixed(2)}%)` }}>
                  {picture(items[1])}
                </div>
                <div
                  role="slider"
                  tabIndex={0}
                  aria-label={t('compare.divider')}
                  aria-orientation="horizontal"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={Math.round(divider * 100)}
                  data-testid="compare-divider"
                  className="absolute inset-y-0 w-3 -translate-x-1/2 cursor-ew-resize outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
                  style={{ left: `${divider * 100}%` }}
                  onPointerDown={onDividerPointerDown}
                  onPointerUp={onDividerPointerEnd}
                  onPointerCancel={onDividerPointerEnd}
                  onKeyDown={onDividerKeyDown}
                >
                  <span className="absolute inset-y-0 left-1/2 w-0.5 -translate-x-1/2 bg-primary" aria-hidden />
                  <span className="absolute top-1/2 left-1/2 flex size-7 -translate-1/2 items-center justify-center rounded-full border bg-background text-foreground shadow" aria-hidden>
                    <ChevronsLeftRight className="size-4" />
                  </span>
                </div>
              </div>
              <div className="grid grid-cols-2 gap-2">{items.map((item, index) => caption(item, index))}</div>
            </div>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
