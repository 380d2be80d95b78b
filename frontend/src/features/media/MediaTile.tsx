import { Eye, Info, Loader2, Play, Trash2, Upload, Volume2, VolumeX, X } from 'lucide-react';
import {
  memo,
  useCallback,
  useEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type DragEvent,
  type FocusEvent,
  type KeyboardEvent,
  type MouseEvent,
} from 'react';
import { Badge, Button, Checkbox, Tooltip } from '@/components/ui';
import { cn } from '@/lib/utils';
import { isSvg, isVideo } from './dragData';
import { formatDate, formatSize, shortName, type SizeUnits } from './format';
import type { HoverPlayers } from './hoverPlayers';
import type { ThumbnailStore } from './thumbnails';
import type { TileWatcher } from './tileWatcher';
import type { MediaFile } from './types';
import { mediaUrl } from './urls';

// The tile's controls sit on pictures of any colour: their focus mark has a light and a dark edge.
const CONTROL_FOCUS = 'focus-visible:outline-solid focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-foreground focus-visible:ring-[3px] focus-visible:ring-background';

/** Resting this long on the speaker button unmutes the hover video. */
export const UNMUTE_DELAY_MS = 100;
/**
 * A tile's loader mark starts to spin once its picture has kept it waiting this long. Most
 * thumbnails arrive within a frame or two; a job brings dozens of such tiles at a time, and a
 * spinning layer in each would make every frame draw them all again.
 */
export const SPINNER_DELAY_MS = 600;

/** Everything tiles share; one stable object per grid, so it never re-renders a tile by itself. */
export interface TileContext {
  thumbnails: ThumbnailStore;
  players: HoverPlayers;
  watcher: TileWatcher;
  t: (key: string, values?: Record<string, unknown>) => string;
  onToggle(id: string, shift: boolean): void;
  onDelete(id: string): void;
  onUseAsSource(id: string): void;
  onOpen(item: MediaFile): void;
  onDragStart(item: MediaFile, event: DragEvent): void;
  /** Something in the tile took the focus: it becomes the grid's tab stop. */
  onFocusTile(id: string): void;
  /** Shows the file's generation details. */
  onInfo(id: string): void;
  /** Opens the file in the viewer. */
  onView(id: string): void;
  /** True once for the tile the keyboard moved the focus to, when it should take the DOM focus. */
  claimFocus(id: string): boolean;
}

export interface MediaTileProps {
  item: MediaFile;
  selected: boolean;
  /** Some tile is selected: check boxes show on every tile. */
  selecting: boolean;
  isNew: boolean;
  /** The grid's one tab stop (roving focus); the other tiles and their controls are reached by arrows. */
  tabStop: boolean;
  /** The page language: a switch re-renders the tile with the new texts. */
  language: string;
  context: TileContext;
}

/**
 * The tile's element id, which its row names (aria-owns): the id's characters outside letters,
 * digits and "-" written as "_" and two hex digits of their UTF-8 bytes, so that two ids never share one.
 */
export function tileElementId(id: string): string {
  return `media-tile-${encodeURIComponent(id).replace(/[%!'()*~._]/g, (c) => `_${c.charCodeAt(0).toString(16).padStart(2, '0')}`)}`;
}

function useThumbnail(context: TileContext, id: string) {
  const subscribe = useCallback((listener: () => void) => context.thumbnails.subscribe(id, listener), [context, id]);
  return useSyncExternalStore(subscribe, () => context.thumbnails.get(id));
}

function useHasPlayer(context: TileContext, id: string) {
  const subscribe = useCallback((listener: () => void) => context.players.subscribe(id, listener), [context, id]);
  return useSyncExternalStore(subscribe, () => context.players.has(id));
}

export const MediaTile = memo(function MediaTile({ item, selected, selecting, isNew, tabStop, context }: MediaTileProps) {
  const { t } = context;
  const [hovered, setHovered] = useState(false);
  // Space previews the tile as hovering does; focus inside the tile shows its controls.
  const [previewing, setPreviewing] = useState(false);
  const [focusWithin, setFocusWithin] = useState(false);
  const [muted, setMuted] = useState(true);
  const tileRef = useRef<HTMLDivElement>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const unmuteTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const record = useThumbnail(context, item.id);
  const waiting = record.state === 'unloaded' || record.state === 'loading';
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (!waiting) {
      setSlow(false);
      return;
    }
    const timer = setTimeout(() => setSlow(true), SPINNER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [waiting]);
  const hasPlayer = useHasPlayer(context, item.id);
  const video = isVideo(item);
  const svg = isSvg(item);
  const url = mediaUrl(item.dynamic_url);

  useEffect(() => {
    const element = tileRef.current;
    if (!element) return;
    context.watcher.mount(element, item);
    return () => context.watcher.unmount(element);
  }, [context, item]);

  // The keyboard moved the focus here: on the tile's first render (a row scrolled in) or later.
  useEffect(() => {
    if (tabStop && context.claimFocus(item.id)) tileRef.current?.focus({ preventScroll: true });
  }, [context, item.id, tabStop]);

  const active = hovered || previewing;
  // The hover player plays from the start while the pointer is on the tile (or it is previewed), and
  // waits rewound otherwise.
  useEffect(() => {
    const player = videoRef.current;
    if (!player) return;
    if (active) {
      player.currentTime = 0;
      // Playback refused (no user gesture yet, say) leaves the poster in view; nothing to report.
      try {
        player.play()?.catch(() => undefined);
      } catch {
        // as above
      }
    } else {
      player.pause();
      player.currentTime = 0;
    }
  }, [active, hasPlayer]);

  useEffect(() => () => {
    if (unmuteTimer.current) clearTimeout(unmuteTimer.current);
  }, []);

  const enter = () => {
    setHovered(true);
    if (video) context.players.enter(item.id);
  };
  const leave = () => {
    setHovered(false);
    if (!previewing) setMuted(true);
  };
  const onFocus = () => {
    setFocusWithin(true);
    context.onFocusTile(item.id);
  };
  const onBlur = (event: FocusEvent) => {
    if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
    setFocusWithin(false);
    setPreviewing(false);
    setMuted(true);
  };
  // Only keys aimed at the tile itself: on its buttons Enter and Space press the button.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      context.onOpen(item);
    } else if (event.key === ' ') {
      event.preventDefault();
      if (!previewing && video) context.players.enter(item.id);
      if (previewing) setMuted(true);
      setPreviewing(!previewing);
    }
  };
  const speakerEnter = () => {
    unmuteTimer.current = setTimeout(() => setMuted(false), UNMUTE_DELAY_MS);
  };
  const speakerLeave = () => {
    if (unmuteTimer.current) clearTimeout(unmuteTimer.current);
    unmuteTimer.current = null;
    setMuted(true);
  };
  const stop = (event: MouseEvent) => event.stopPropagation();
  const showControls = hovered || focusWithin || previewing;
  // Only the tab stop's controls are in the Tab order; the other tiles are reached by arrows first.
  const controlTab = tabStop ? 0 : -1;

  const extensionTint = svg
    ? 'bg-destructive/15 text-destructive'
    : video
      ? 'bg-violet-500/15 text-violet-600 dark:text-violet-300'
      : 'bg-secondary text-secondary-foreground';

  return (
    <div
      ref={tileRef}
      id={tileElementId(item.id)}
      data-testid="media-tile"
      data-media-id={item.id}
      data-selected={selected || undefined}
      data-load-state={record.state}
      // Named by its content (the file name and figures), which a given label would have to repeat.
      role="gridcell"
      aria-selected={selected}
      tabIndex={tabStop ? 0 : -1}
      onKeyDown={onKeyDown}
      onFocus={onFocus}
      onBlur={onBlur}
      draggable={!video}
      onDragStart={video ? undefined : (event) => context.onDragStart(item, event)}
      onMouseEnter={enter}
      onMouseLeave={leave}
      className={cn(
        // Contained: a tile's layout and styles never reach its neighbours.
        'group relative flex h-full min-w-0 flex-col overflow-hidden rounded-lg border bg-card text-card-foreground shadow-xs transition-shadow [contain:layout_style]',
        // Drawn inside the tile: the scroll area would cut an outer one off at the top row, and the
        // selection already uses the outer ring.
        'outline-none focus-visible:outline-solid focus-visible:outline-3 focus-visible:-outline-offset-3 focus-visible:outline-foreground',
        selected && 'ring-2 ring-primary',
        isNew && 'border-blue-500',
      )}
    >
      <div className="relative min-h-0 flex-1 overflow-hidden bg-muted" onDoubleClick={() => context.onOpen(item)}>
        {waiting ? (
          <div className="flex size-full items-center justify-center text-muted-foreground" data-testid="media-placeholder">
            <Loader2 className={cn('size-6', slow && 'animate-spin')} aria-hidden />
          </div>
        ) : record.state === 'error' ? (
          <div className="flex size-full items-center justify-center text-destructive" data-testid="media-error">
            <X className="size-6" aria-hidden />
          </div>
        ) : video ? (
          record.poster ? (
            <>
              <img src={record.poster} alt={item.filename} decoding="async" draggable={false} className="size-full object-cover" />
              <Play className="absolute top-1/2 left-1/2 size-8 -translate-1/2 text-white drop-shadow" aria-hidden />
            </>
          ) : (
            <div className="flex size-full flex-col items-center justify-center gap-1 text-muted-foreground">
              <Play className="size-8" aria-hidden />
              <span className="text-xs">{t('media.hoverToPreview')}</span>
            </div>
          )
        ) : (
          <img
            src={url}
            alt={item.filename}
            decoding="async"
            draggable={false}
            data-testid="media-thumbnail"
            className={cn('size-full object-cover transition-transform duration-200 group-hover:scale-105', previewing && 'scale-105')}
          />
        )}

        {video && hasPlayer && (
          <video
            ref={videoRef}
            src={url}
            muted={muted}
            loop
            playsInline
            preload="auto"
            className={cn('absolute inset-0 size-full object-cover', !active && 'invisible')}
          />
        )}

        {(showControls || selecting) && (
          <div className="absolute top-2 left-2" onClick={stop} onDoubleClick={stop}>
            <Checkbox
              checked={selected}
              tabIndex={controlTab}
              aria-label={t('media.select', { name: item.filename })}
              data-testid="media-select"
              className={cn('bg-background/80', CONTROL_FOCUS)}
              onClick={(event) => {
                event.preventDefault();
                context.onToggle(item.id, event.shiftKey);
              }}
            />
          </div>
        )}

        {showControls && (
          <div className="absolute top-2 right-2 flex gap-1" onDoubleClick={stop}>
            {!video && !svg && (
              <Tooltip content={t('images.useAsSource')}>
                <Button
                  size="icon-sm"
                  variant="secondary"
                  className={CONTROL_FOCUS}
                  tabIndex={controlTab}
                  aria-label={t('images.useAsSource')}
                  onClick={() => context.onUseAsSource(item.id)}
                >
                  <Upload />
                </Button>
              </Tooltip>
            )}
            <Tooltip content={`${t('media.view', { name: item.filename })} [V]`}>
              <Button
                size="icon-sm"
                variant="secondary"
                className={CONTROL_FOCUS}
                tabIndex={controlTab}
                aria-label={t('media.view', { name: item.filename })}
                data-testid="media-view"
                onClick={() => context.onView(item.id)}
              >
                <Eye />
              </Button>
            </Tooltip>
            <Tooltip content={`${t('media.info.open')} [I]`}>
              <Button
                size="icon-sm"
                variant="secondary"
                className={CONTROL_FOCUS}
                tabIndex={controlTab}
                aria-label={t('media.info.open')}
                data-testid="media-info-open"
                onClick={() => context.onInfo(item.id)}
              >
                <Info />
              </Button>
            </Tooltip>
            <Tooltip content={t('images.delete')}>
              <Button
                size="icon-sm"
                variant="destructive"
                className={CONTROL_FOCUS}
                tabIndex={controlTab}
                aria-label={t('images.delete')}
                data-testid="media-delete"
                onClick={() => context.onDelete(item.id)}
              >
                <Trash2 />
              </Button>
            </Tooltip>
          </div>
        )}

        {active && video && hasPlayer && (
          <button
            type="button"
            tabIndex={controlTab}
            aria-label={muted ? t('media.unmute') : t('media.mute')}
            className={cn('absolute right-2 bottom-2 rounded-full bg-black/50 p-1 text-white', CONTROL_FOCUS)}
            onMouseEnter={speakerEnter}
            onMouseLeave={speakerLeave}
            onClick={() => setMuted(!muted)}
            onDoubleClick={stop}
          >
            {muted ? <VolumeX className="size-4" aria-hidden /> : <Volume2 className="size-4" aria-hidden />}
          </button>
        )}
      </div>

      <div className="flex flex-none flex-col gap-1 px-2 py-1.5 text-xs">
        <div className="flex min-w-0 items-center justify-between gap-2">
          <span className="truncate font-medium" title={item.filename} data-testid="media-name">
            {shortName(item.filename)}
          </span>
          <Badge className={cn('px-1.5 py-0 text-[10px]', extensionTint)} data-testid="media-extension">
            {item.extension.toUpperCase()}
          </Badge>
        </div>
        <div className="flex items-center justify-between gap-2 text-muted-foreground">
          <span data-testid="media-size">{formatSize(item.size, sizeUnits(t))}</span>
          {item.width > 0 && item.height > 0 && (
            <span className="flex items-center gap-0.5">
              {item.width}
              <X className="size-3" aria-hidden />
              {item.height}
            </span>
          )}
          <span>{formatDate(item.mod_time)}</span>
        </div>
      </div>
    </div>
  );
});

function sizeUnits(t: TileContext['t']): SizeUnits {
  return [t('media.sizeUnits.bytes'), t('media.sizeUnits.kilobytes'), t('media.sizeUnits.megabytes'), t('media.sizeUnits.gigabytes')];
}
