// A full-page view of one file of a list (the grid's current filter and sort), to judge it: the
// whole picture as large as fits, zoom and pan, stepping through the list with the next pictures
// loaded ahead, and the rating and flag keys.
import * as Dialog from '@radix-ui/react-dialog';
import { ChevronLeft, ChevronRight, Maximize, XIcon, ZoomIn, ZoomOut } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Button } from '@/components/ui';
import { isVideo } from '@/features/media/dragData';
import type { MediaFile } from '@/features/media/types';
import { useLanguage } from '@/lib/i18n';
import { cn } from '@/lib/utils';
import { keyToMarkAction, NO_MARKS, type Flag, type MarksOf, type Rating } from './marks';
import { MarksBar } from './MarksBar';
import { PictureFrame } from './PictureFrame';
import { fullSizeUrl, PictureLoader, type LoadPicture } from './pictures';
import { usePanZoom, useBoxSize } from './usePanZoom';
import { viewKeyAction } from './viewKeys';
import { actualSizeView, boxCentre, clampView, fitView, ZOOM_STEP, zoomAt, type Size, type View } from './zoom';

/**
 * The files the viewer steps through, read by position: a plain array is one, and so is a paged
 * list of 100,000 files, which is never copied.
 */
export interface MediaList {
  readonly length: number;
  at(index: number): MediaFile | undefined;
}

export interface ViewerProps {
  items: MediaList;
  /** The position shown; the caller keeps it (the grid follows it with its focus). */
  index: number;
  onIndexChange(index: number): void;
  /** Escape or the close button; the id shown last, so the grid can focus its tile. */
  onClose(lastId: string | null): void;
  /** Ratings, flags and prompts by id; a new function when any of them changes. */
  marks?: MarksOf;
  onRate(ids: string[], rating: Rating): void;
  onFlag(ids: string[], flag: Flag): void;
  /** For tests: how a picture is loaded ahead. */
  loadPicture?: LoadPicture;
}

/**
 * The dialog's presses stop at it: React passes a portal's events on to the components around it,
 * and the grid that opens the dialog takes a mouse-down in it for its own (it takes the focus).
 */
export const KEEP_PRESSES_INSIDE = {
  onMouseDown: (event: { stopPropagation(): void }) => event.stopPropagation(),
  onPointerDown: (event: { stopPropagation(): void }) => event.stopPropagation(),
};

/** The pictures loaded ahead on each side of the shown one. */
export const AHEAD = 1;

const NO_SIZE: Size = { width: 0, height: 0 };

/** The file's size as the listing gives it, else as its loaded picture told it. */
function pictureSize(item: MediaFile | undefined, natural: { id: string; size: Size } | null): Size {
  if (!item) return NO_SIZE;
  if (item.width > 0 && item.height > 0) return { width: item.width, height: item.height };
  return natural?.id === item.id ? natural.size : NO_SIZE;
}

/**
 * After a dialog closed: the caller may have put the focus somewhere already (the grid on the tile of
 * the file shown last); otherwise it goes back where it was before the dialog opened.
 */
export function restoreFocus(opener: Element | null): void {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  if (opener instanceof HTMLElement && opener.isConnected) opener.focus({ preventScroll: true });
}

export function Viewer({ items, index, onIndexChange, onClose, marks, onRate, onFlag, loadPicture }: ViewerProps) {
  const { t, effectiveLanguage } = useLanguage();
  const count = items.length;
  const shownIndex = Math.min(Math.max(0, index), count - 1);
  const item = count > 0 ? items.at(shownIndex) : undefined;
  const id = item?.id ?? null;
  const video = item ? isVideo(item) : false;

  const contentRef = useRef<HTMLDivElement>(null);
  // Read before the dialog takes the focus: where it goes back to on close.
  const [opener] = useState(() => (typeof document === 'undefined' ? null : document.activeElement));
  const [stage, setStage] = useState<HTMLDivElement | null>(null);
  const box = useBoxSize(stage);
  const [natural, setNatural] = useState<{ id: string; size: Size } | null>(null);
  const picture = pictureSize(item, natural);
  const zoomable = !video && picture.width > 0 && box.width > 0;
  // A view belongs to one file: the next one opens fitted. No view is the fit, which follows the box.
  const [zoom, setZoom] = useState<{ id: string; view: View } | null>(null);
  const view = zoom && zoom.id === id ? clampView(zoom.view, picture, box) : fitView(picture, box);
  const setView = (next: View | null) => setZoom(next && id !== null ? { id, view: next } : null);
  const panZoom = usePanZoom({ root: stage, boxSize: box, picture, view, onView: setView, enabled: zoomable });

  const [loader] = useState(() => new PictureLoader(loadPicture));
  // The neighbours' pictures load while this one is looked at.
  useEffect(() => {
    const urls: string[] = [];
    for (let step = 1; step <= AHEAD; step++) {
      for (const at of [shownIndex + step, shownIndex - step]) {
        const neighbour = at >= 0 && at < count ? items.at(at) : undefined;
        if (neighbour && !isVideo(neighbour)) urls.push(fullSizeUrl(neighbour));
      }
    }
    loader.want(urls);
  }, [loader, items, shownIndex, count]);

  // Nothing left to show (the list emptied under the viewer): it closes.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    if (count === 0) closeRef.current(null);
  }, [count]);

  const step = (to: number) => {
    const next = Math.min(Math.max(0, to), count - 1);
    if (next !== shownIndex) onIndexChange(next);
  };
  const zoomBy = (factor: number) => {
    if (zoomable) setView(zoomAt(view, factor, boxCentre(box), picture, box));
  };
  const actualSize = () => {
    if (zoomable) setView(actualSizeView(view, picture, box));
  };
  const fit = () => setView(null);
  const atActualSize = Math.abs(view.scale - 1) < 1e-6;

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented || id === null) return;
    const mark = keyToMarkAction(event);
    if (mark) {
      event.preventDefault();
      if ('rating' in mark) onRate([id], mark.rating);
      else onFlag([id], mark.flag);
      return;
    }
    const action = viewKeyAction(event);
    // A focused player's own keys (arrows seek, Home and End jump) stay the player's.
    if (!action || event.target instanceof HTMLMediaElement) return;
    event.preventDefault();
    if (action === 'previous') step(shownIndex - 1);
    else if (action === 'next') step(shownIndex + 1);
    else if (action === 'first') step(0);
    else if (action === 'last') step(count - 1);
    else if (action === 'zoom-in') zoomBy(ZOOM_STEP);
    else if (action === 'zoom-out') zoomBy(1 / ZOOM_STEP);
    else if (action === 'toggle-actual-size') {
      if (atActualSize) fit();
      else actualSize();
    } else fit();
  };

  if (!item || id === null) return null;
  const itemMarks = marks?.(id) ?? NO_MARKS;
  const percent = new Intl.NumberFormat(effectiveLanguage, { style: 'percent', maximumFractionDigits: 0 }).format(view.scale);
  const sizeText = picture.width > 0 ? t('viewer.pixelSize', { width: picture.width, height: picture.height }) : '';

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose(id)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-background" />
        <Dialog.Content
          ref={contentRef}
          aria-modal="true"
          data-testid="viewer"
          data-index={shownIndex}
          className="fixed inset-0 z-50 flex flex-col bg-background text-foreground outline-none"
          onKeyDown={onKeyDown}
          {...KEEP_PRESSES_INSIDE}
          // The keys work at once, with no control picked out by a focus mark.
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
            <div className="flex min-w-0 flex-1 flex-col">
              <Dialog.Title className="truncate text-sm font-medium" title={item.filename} data-testid="viewer-name">
                {item.filename}
              </Dialog.Title>
              <Dialog.Description className="truncate text-xs text-muted-foreground" data-testid="viewer-position">
                {t('viewer.position', { index: shownIndex + 1, count })}
                {sizeText && ` · ${sizeText}`}
              </Dialog.Description>
            </div>
            <div className="flex flex-none items-center gap-1">
              <Button variant="ghost" size="icon-sm" aria-label={t('viewer.zoomOut')} title={`${t('viewer.zoomOut')} [-]`} disabled={!zoomable} onClick={() => zoomBy(1 / ZOOM_STEP)}>
                <ZoomOut />
              </Button>
              <span className="w-12 text-center text-xs text-muted-foreground tabular-nums" data-testid="viewer-zoom">
                {zoomable ? percent : ''}
              </span>
              <Button variant="ghost" size="icon-sm" aria-label={t('viewer.zoomIn')} title={`${t('viewer.zoomIn')} [+]`} disabled={!zoomable} onClick={() => zoomBy(ZOOM_STEP)}>
                <ZoomIn />
              </Button>
              <Button variant="outline" size="sm" aria-label={t('viewer.actualSize')} title={`${t('viewer.actualSize')} [Z]`} disabled={!zoomable} onClick={actualSize} data-testid="viewer-actual-size">
                1:1
              </Button>
              <Button variant="outline" size="sm" title={`${t('viewer.fitHint')} [F]`} disabled={!zoomable} onClick={fit} data-testid="viewer-fit">
                <Maximize />
                {t('viewer.fit')}
              </Button>
              <span className="mx-1 h-5 w-px bg-border" aria-hidden />
              <Button variant="ghost" size="icon-sm" aria-label={t('viewer.previous')} title={`${t('viewer.previous')} [←]`} disabled={shownIndex === 0} onClick={() => step(shownIndex - 1)} data-testid="viewer-previous">
                <ChevronLeft />
              </Button>
              <Button variant="ghost" size="icon-sm" aria-label={t('viewer.next')} title={`${t('viewer.next')} [→]`} disabled={shownIndex >= count - 1} onClick={() => step(shownIndex + 1)} data-testid="viewer-next">
                <ChevronRight />
              </Button>
              <Dialog.Close asChild>
                <Button variant="ghost" size="icon-sm" aria-label={t('viewer.close')} title={`${t('viewer.close')} [Esc]`} data-testid="viewer-close">
                  <XIcon />
                </Button>
              </Dialog.Close>
            </div>
          </header>
          <div
            ref={setStage}
            data-zoom-box
            data-testid="viewer-stage"
            className={cn('relative min-h-0 flex-1 touch-none overflow-hidden bg-muted select-none', panZoom.pannable && (panZoom.dragging ? 'cursor-grabbing' : 'cursor-grab'))}
            onPointerDown={panZoom.onPointerDown}
            onPointerMove={panZoom.onPointerMove}
            onPointerUp={panZoom.onPointerUp}
            onPointerCancel={panZoom.onPointerCancel}
          >
            {video ? (
              <video key={id} src={fullSizeUrl(item)} controls playsInline className="absolute inset-0 size-full object-contain" data-testid="viewer-video" />
            ) : (
              <PictureFrame key={id} item={item} frame={box.width > 0 ? picture : NO_SIZE} view={view} onNaturalSize={(of, size) => setNatural({ id: of, size })} t={t} />
            )}
          </div>
          <footer className="flex flex-none flex-col gap-1 border-t px-3 py-2">
            <MarksBar marks={itemMarks} name={item.filename} t={t} onRate={(rating) => onRate([id], rating)} onFlag={(flag) => onFlag([id], flag)} />
            {itemMarks.prompt && (
              <p className="max-h-20 overflow-y-auto text-xs whitespace-pre-wrap text-muted-foreground" data-testid="viewer-prompt">
                {itemMarks.prompt}
              </p>
            )}
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
