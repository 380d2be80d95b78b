import { ArrowUpDown, Eraser, ExternalLink, Folder, FolderCog, ImageOff, Loader2, RefreshCw, Search, Trash2, X } from 'lucide-react';
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type DragEvent,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from 'react';
import { call, onEvent } from '@/bridge';
import { Button, Input, Select, SelectContent, SelectItem, SelectTrigger, SelectValue, Tooltip } from '@/components/ui';
import { languageState, t as translate, useLanguage } from '@/lib/i18n';
import { errorText } from '@/lib/jobs';
import { filePickerGuard } from '@/lib/jobs/pickers';
import { toast } from '@/lib/toast';
import { cn } from '@/lib/utils';
import { startWindowDrag } from '@/app/windowDrag';
import { outputFolder } from '@/lib/settingsPanel';
import { bridgeFolderActions, bridgeLibraryBackend, bridgeMediaBackend, type FolderActions, type LibraryBackend } from './backend';
import { domLoaders } from './domLoaders';
import { draggedMedia, writeDrag } from './dragData';
import { mediaHandoff, SourceTracker } from './handoff';
import { HoverPlayers } from './hoverPlayers';
import { DEFAULT_SORT, grownShownMedia, parseSortValue, shownMedia, SORT_OPTIONS, SORT_PLACEHOLDER_KEY, sortOption, type SortChoice } from './library';
import { MediaLibrary, type MediaBackend, type NoticeOptions, type Notify, type ToastKind } from './mediaLibrary';
import { ConfirmDeletion, type PendingDeletion } from './ConfirmDeletion';
import { GridRows } from './GridRows';
import { InfoPanel, type InfoTarget } from './InfoPanel';
import { bridgeMarksBackend, MarksControl, type MarksBackend } from './marksControl';
import { keyToMarkAction, latinLetter, Viewer, type Flag, type MarksOf, type Rating } from '@/features/viewer';
import { Compare, MAX_COMPARED } from '@/features/compare';
import { filtersActive, LibrarySearch } from './librarySearch';
import { SearchBar, type JobChoice } from './SearchBar';
import type { TileContext } from './MediaTile';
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
import { RefreshThrottle, type RefreshThrottleOptions } from './refreshThrottle';
import { ThumbnailStore, type ThumbnailLoaders } from './thumbnails';
import { TileWatcher } from './tileWatcher';
import type { BulkDeletionResult, FilesSkippedPayload, IndexStatus, MediaFile } from './types';
import { columnCount, DEFAULT_VIEWPORT, gridHeight, ROW_HEIGHT, rowCount, scrollMap, scrollTopToShow, stepIndex, TILE_GAP } from './virtualGrid';

export { SCROLL_SAMPLE_MS } from './GridRows';

/** Image generation as the main screen follows it, for the grid's empty state. */
export interface GenerationProgress {
  busy: boolean;
  /**
   * "completed/total", rendered by a component that follows the job itself: the grid does not
   * render again for each progress report.
   */
  counts: ReactNode;
}

export interface MediaGridProps {
  /** The image generation follower's progress; shown while the library is empty. */
  generation?: GenerationProgress;
  /** The transform form's source preview while the transform tab is active, else null. */
  sourcePreview?: string | null;
  /** "Use as Source": also sent to `mediaHandoff.onImageSelected` subscribers. */
  onImageSelected?: (id: string) => void;
  /** The current source was deleted: also sent to `mediaHandoff.onSourceCleared` subscribers. */
  onSourceCleared?: () => void;
  /** For tests: the back end and the thumbnail loaders; the page's own by default. */
  backend?: MediaBackend;
  /** The library index: search, details, progress, and stripping details. */
  libraryBackend?: LibraryBackend;
  /** Ratings and flags: read from and written into the files. */
  marksBackend?: MarksBackend;
  folderActions?: FolderActions;
  loaders?: ThumbnailLoaders;
  notify?: Notify;
  /** For tests: the clock of the coalesced listings while results arrive. */
  resultRefresh?: RefreshThrottleOptions;
}

// A lost line to the program reads as such in the page's language, not as a raw transport text.
const describeError = (error: unknown) => errorText(error, languageState.snapshot.effectiveLanguage);

const defaultNotify: Notify = (kind, message, options) => toast[kind](message, options);

/**
 * Events after which the folder may hold new files: each saved result, and another program's
 * change, list it again at most once an interval (a batch saves hundreds a second); a job's end at
 * once, so that its last results show.
 */
const RESULT_EVENTS = ['image_generated', 'video_generated'] as const;
const JOB_END_EVENTS = ['job_completed', 'job_cancelled'] as const;

/** A job's end looks for new files once more after this long: the index may record its last results late. */
export const JOB_END_SETTLE_MS = 1500;

/** Another program changed the folder; the index took the change in. */
const LIBRARY_CHANGED = 'library_changed';
const LIBRARY_INDEXING = 'library_indexing';
/** How many recent jobs the job filter offers. */
const RECENT_JOBS = 50;

const TILE_SELECTOR = '[data-media-id]';
const NO_RESULTS: readonly MediaFile[] = [];
// Never changed: the selection in order when nothing is selected.
const NO_IDS: string[] = [];

/**
 * The shown list, kept from one library change to the next: when the change only put new files
 * before the list shown last (a running job's results), they are merged into it instead of
 * filtering and sorting the whole library again.
 */
export class ShownList {
  private last: { source: readonly MediaFile[]; filter: string; sort: SortChoice; language: string; shown: readonly MediaFile[] } | null = null;

  update(source: readonly MediaFile[], grownFrom: readonly MediaFile[] | null, filter: string, sort: SortChoice, language: string): readonly MediaFile[] {
    const last = this.last;
    if (last && last.source === source && last.filter === filter && last.sort === sort && last.language === language) return last.shown;
    const grows = last !== null && grownFrom !== null && grownFrom === last.source && last.filter === filter && last.sort === sort && last.language === language;
    const shown = grows
      ? grownShownMedia(last.shown, source.slice(0, source.length - grownFrom.length), filter, sort, language)
      : shownMedia(source, filter, sort, language);
    this.last = { source, filter, sort, language, shown };
    return shown;
  }
}

/** Longest the whole first listing waits for the first screen's thumbnails. */
const FIRST_SCREEN_WAIT_MS = 1500;

/**
 * Two frames for the first page's tiles to be laid out and ask for their thumbnails, then those
 * loads; never longer than the cap (a hidden window draws no frames).
 */
async function firstScreenLoaded(thumbnails: ThumbnailStore): Promise<void> {
  const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  const loaded = async () => {
    await frame();
    await frame();
    await thumbnails.idle();
  };
  await Promise.race([loaded(), new Promise<void>((resolve) => setTimeout(resolve, FIRST_SCREEN_WAIT_MS))]);
}

/** The index's progress as a header text, in the page's language; null when it is not indexing. */
export function indexingText(status: IndexStatus | null, language: string, t: (key: string, values?: Record<string, unknown>) => string): string | null {
  if (!status?.indexing) return null;
  const format = new Intl.NumberFormat(language);
  return t('media.search.indexing', { done: format.format(status.done), total: format.format(status.total) });
}

/** Recent jobs that made files, for the job filter: each named by its first prompt. */
async function recentJobs(): Promise<JobChoice[]> {
  const answer = await call<{ jobs?: Array<{ id: string; type?: string; first_prompt?: string }> | null }>('JobHistoryService', 'ListJobs', RECENT_JOBS, '');
  return (answer?.jobs ?? [])
    .filter((job) => job.type !== 'prompt_generation')
    .map((job) => ({ id: job.id, label: job.first_prompt?.trim() || job.id }));
}

/** The id of the tile `target` sits in, if any. */
function tileIdOf(target: EventTarget | null): string | null {
  return target instanceof Element ? (target.closest<HTMLElement>(TILE_SELECTOR)?.dataset.mediaId ?? null) : null;
}

/** After `gone` leaves the list, the tile that takes the place of `focused`: the next one still there, else the one before. */
function focusAfterDeletion(shown: readonly MediaFile[], gone: readonly string[], focused: string | null): string | null {
  const leaving = new Set(gone);
  if (focused === null || !leaving.has(focused)) return focused;
  const index = shown.findIndex((item) => item.id === focused);
  const after = shown.slice(index + 1).find((item) => !leaving.has(item.id));
  const before = shown
    .slice(0, Math.max(0, index))
    .reverse()
    .find((item) => !leaving.has(item.id));
  return (after ?? before)?.id ?? null;
}

/** The listed file at `path`; by its name when no path matches (the folder may be named another way). */
function findMedia(media: readonly MediaFile[], path: string): MediaFile | undefined {
  const name = path.split(/[\\/]/).pop() ?? path;
  return media.find((item) => item.path === path) ?? media.find((item) => item.filename === name);
}

const NAVIGATION_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End']);

function isTextField(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || target.closest('input, textarea, select') !== null);
}

export function MediaGrid({
  generation,
  sourcePreview = null,
  onImageSelected,
  onSourceCleared,
  backend = bridgeMediaBackend,
  libraryBackend = bridgeLibraryBackend,
  folderActions = bridgeFolderActions,
  loaders = domLoaders,
  notify = defaultNotify,
  resultRefresh,
  marksBackend = bridgeMarksBackend,
}: MediaGridProps) {
  const { t, effectiveLanguage } = useLanguage();
  // The same function while the language stays, so that the memoised parts keep their props.
  const texts = useMemo(() => t, [effectiveLanguage]);

  // One of each per grid, for the grid's life.
  // Toasts go through a ref, so a caller's new notify function never restarts anything.
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  // Read once when the grid starts following events.
  const resultRefreshRef = useRef(resultRefresh);
  const [say] = useState<Notify>(() => (kind: ToastKind, message: string, options?: NoticeOptions) => notifyRef.current(kind, message, options));
  const [thumbnails] = useState(() => new ThumbnailStore({ loaders }));
  const [library] = useState(() => new MediaLibrary({
      backend,
      notify: say,
      t: translate,
      describeError,
      afterFirstPage: () => firstScreenLoaded(thumbnails),
    }));
  const [players] = useState(() => new HoverPlayers());
  const [watcher] = useState(() => new TileWatcher(thumbnails, players));
  const [tracker] = useState(() => new SourceTracker());
  const snapshot = useSyncExternalStore(library.subscribe, library.get);
  // Read through a ref, like notify: a caller's new back-end object restarts nothing.
  const indexRef = useRef(libraryBackend);
  indexRef.current = libraryBackend;
  const [search] = useState(() => new LibrarySearch({
      search: (query) => indexRef.current.search(query),
      describeError,
    }));
  const found = useSyncExternalStore(search.subscribe, search.get);
  const searching = filtersActive(found.filters);
  const [indexStatus, setIndexStatus] = useState<IndexStatus | null>(null);
  const [info, setInfo] = useState<InfoTarget | null>(null);
  const [marks] = useState(() => new MarksControl(marksBackend, say, translate));
  const marksVersion = useSyncExternalStore(marks.subscribe, marks.getVersion);
  // A new function whenever a mark changes: the viewer and the compare view show them again.
  const marksOf = useMemo<MarksOf>(() => (id) => marks.marksOf(id), [marks, marksVersion]);
  const [viewing, setViewing] = useState<number | null>(null);
  const [comparing, setComparing] = useState<MediaFile[] | null>(null);

  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<SortChoice>(DEFAULT_SORT);
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  // The tile last focused: the grid's one Tab stop (roving tab index).
  const [focusId, setFocusId] = useState<string | null>(null);
  const [pending, setPending] = useState<PendingDeletion | null>(null);
  // A tile the keyboard sent the focus to; it takes it when it is (or comes) on screen.
  const focusWanted = useRef<string | null>(null);
  const [focusTick, setFocusTick] = useState(0);
  const [viewport, setViewport] = useState<{ width: number; height: number }>(DEFAULT_VIEWPORT);
  const rootRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  // While a search or filter is set, its matches take the folder's place, in the same grid.
  const source = searching ? (found.results ?? NO_RESULTS) : snapshot.media;
  const [shownList] = useState(() => new ShownList());
  const grownFrom = searching ? null : snapshot.grownFrom;
  const shown = useMemo(() => shownList.update(source, grownFrom, filter, sort, effectiveLanguage), [shownList, source, grownFrom, filter, sort, effectiveLanguage]);
  const columns = columnCount(viewport.width);
  const tabStop = focusId !== null && shown.some((item) => item.id === focusId) ? focusId : (shown[0]?.id ?? null);
  // Deleting the selection takes only what the filter shows; hidden selected files stay.
  const shownSelected = useMemo(() => (selection.ids.size === 0 ? NO_IDS : selectedInOrder(selection, shown)), [selection, shown]);

  // Handlers read the latest values through refs, so the tile context never changes.
  const latest = useRef({ shown, selection, shownSelected, tabStop, columns, viewport, sourcePreview, onImageSelected, onSourceCleared, folderActions });
  latest.current = { shown, selection, shownSelected, tabStop, columns, viewport, sourcePreview, onImageSelected, onSourceCleared, folderActions };

  useEffect(() => tracker.observePreview(sourcePreview), [tracker, sourcePreview]);

  // Start: the folder and its listing. Then each saved result takes in the newest files from the
  // index (cheap whatever the library's size), at most once an interval; a job's end at once and
  // once more a moment later, as the index may record the last results just after the job's end.
  // Another program's change lists the whole folder again, as the index cannot say what it removed.
  useEffect(() => {
    void library.readOutputDirectory();
    void library.refresh();
    const options = resultRefreshRef.current;
    const newest = new RefreshThrottle(() => library.takeNewest(), options);
    const whole = new RefreshThrottle(() => Promise.all([library.refresh(), search.rerun()]), options);
    const setTimer = options?.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
    const clearTimer = options?.clearTimer ?? ((handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    let settling: unknown = null;
    const jobEnded = () => {
      newest.flush();
      // The search answers from the index with every match: asked once per job, not per result.
      void search.rerun();
      if (settling !== null) clearTimer(settling);
      settling = setTimer(() => {
        settling = null;
        newest.request();
        void search.rerun();
      }, JOB_END_SETTLE_MS);
    };
    indexRef.current.indexStatus().then(
      (status) => setIndexStatus((current) => current ?? status ?? null),
      (error: unknown) => console.warn('reading the index status failed', error),
    );
    const stops = [
      ...RESULT_EVENTS.map((name) => onEvent(name, () => newest.request())),
      ...JOB_END_EVENTS.map((name) => onEvent(name, jobEnded)),
      onEvent(LIBRARY_CHANGED, () => whole.request()),
      onEvent<IndexStatus>(LIBRARY_INDEXING, (status) => setIndexStatus(status ?? null)),
      onEvent<FilesSkippedPayload>('files_skipped', (payload) => {
        const count = payload?.count ?? 0;
        if (count <= 0) return;
        console.warn('large files left out of the listing:', payload?.files ?? []);
        say('warning', translate('images.largeFilesSkipped', { count }));
      }),
    ];
    return () => {
      stops.forEach((stop) => stop());
      newest.cancel();
      whole.cancel();
      if (settling !== null) clearTimer(settling);
      library.dispose();
      search.dispose();
      players.dispose();
    };
  }, [library, search, say, players]);

  // The settings panel changed the folder: show the new one.
  useEffect(
    () =>
      outputFolder.changes.subscribe(() => {
        void library.readOutputDirectory();
        void library.refresh();
        void search.rerun();
      }),
    [library, search],
  );

  // Records of media that left the list are released; so is their selection. The index may know a
  // file the listing left out (a very large one), so search results count as present too.
  const retained = useRef<{ media: readonly MediaFile[]; results: readonly MediaFile[] | null } | null>(null);
  useEffect(() => {
    // New files put before the list leave nothing behind: a running job's results cost no pass
    // over the whole library here.
    const last = retained.current;
    retained.current = { media: snapshot.media, results: found.results };
    if (last && last.results === found.results && snapshot.grownFrom === last.media) return;
    const present = new Set(snapshot.media.map((item) => item.id));
    for (const item of found.results ?? []) present.add(item.id);
    thumbnails.retain(present);
    players.retain(present);
    setSelection((current) => keepPresent(current, present));
  }, [snapshot.media, snapshot.grownFrom, found.results, thumbnails, players]);

  // Viewport size on every resize; the rows follow the scroll position themselves.
  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    watcher.setRoot(element);
    const measure = () => {
      const width = element.clientWidth || DEFAULT_VIEWPORT.width;
      const height = element.clientHeight || DEFAULT_VIEWPORT.height;
      setViewport((current) => (current.width === width && current.height === height ? current : { width, height }));
    };
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      watcher.setRoot(null);
    };
  }, [watcher]);

  const afterDeletion = useCallback(
    (gone: string[]) => {
      if (!gone.length) return;
      search.removeIds(gone);
      setSelection((current) => withoutIds(current, gone));
      if (tracker.deleted(gone, latest.current.sourcePreview)) {
        latest.current.onSourceCleared?.();
        mediaHandoff.emitSourceCleared();
      }
    },
    [tracker, search],
  );

  /** Sends the DOM focus to tile `id`, scrolling its row into view first. */
  const focusTile = useCallback((id: string | null) => {
    if (id === null) {
      rootRef.current?.focus({ preventScroll: true });
      return;
    }
    const { shown: list, columns: cols, viewport: view } = latest.current;
    const index = list.findIndex((item) => item.id === id);
    const scroller = scrollRef.current;
    if (index >= 0 && scroller) {
      const viewHeight = scroller.clientHeight || view.height;
      const map = scrollMap(gridHeight(rowCount(list.length, cols)) + TILE_GAP, viewHeight);
      const top = scrollTopToShow(Math.floor(index / cols), scroller.scrollTop, viewHeight, ROW_HEIGHT, map);
      if (top !== scroller.scrollTop) scroller.scrollTop = top;
    }
    focusWanted.current = id;
    setFocusId(id);
    setFocusTick((tick) => tick + 1);
  }, []);
  const openViewer = useCallback((id: string) => {
    const index = latest.current.shown.findIndex((item) => item.id === id);
    if (index >= 0) setViewing(index);
  }, []);
  const closeViewer = useCallback((id: string | null) => {
    setViewing(null);
    setComparing(null);
    if (id !== null && latest.current.shown.some((item) => item.id === id)) focusTile(id);
  }, [focusTile]);
  const rateFiles = useCallback((ids: string[], rating: Rating) => void marks.apply(ids, { rating }), [marks]);
  const flagFiles = useCallback((ids: string[], flag: Flag) => void marks.apply(ids, { flag }), [marks]);
  // The viewer shows the marks of the file it shows and of its neighbours.
  useEffect(() => {
    if (viewing === null) return;
    const near = [viewing - 1, viewing, viewing + 1].map((i) => shown[i]?.id).filter((id): id is string => id !== undefined);
    void marks.load(near);
  }, [viewing, shown, marks]);


  // Another screen asks to see a file (a job's result in the history): it becomes the selection
  // and takes the focus, and a filter that hides it is cleared. A file saved since the last
  // listing is looked for in a new one.
  const revealWanted = useRef<string | null>(null);
  const [revealTick, setRevealTick] = useState(0);
  useEffect(
    () =>
      mediaHandoff.onReveal((path) => {
        void (async () => {
          let item = findMedia(library.get().media, path);
          if (!item) {
            await library.refresh();
            item = findMedia(library.get().media, path);
          }
          if (!item) {
            say('warning', translate('history.notInFolder', { name: path.split(/[\\/]/).pop() ?? path }));
            return;
          }
          const id = item.id;
          if (!latest.current.shown.some((shownItem) => shownItem.id === id)) {
            setFilter('');
            search.clear();
          }
          setSelection({ ids: new Set([id]), anchor: id });
          revealWanted.current = id;
          setRevealTick((tick) => tick + 1);
        })();
      }),
    [library, search, say],
  );
  useEffect(() => {
    const id = revealWanted.current;
    if (id === null || !shown.some((item) => item.id === id)) return;
    revealWanted.current = null;
    focusTile(id);
  }, [revealTick, shown, focusTile]);

  // The wanted tile, if built, takes the focus now; else it takes it when its row comes in.
  useEffect(() => {
    const id = focusWanted.current;
    if (id === null) return;
    const tile = [...(scrollRef.current?.querySelectorAll<HTMLElement>(TILE_SELECTOR) ?? [])].find((element) => element.dataset.mediaId === id);
    if (!tile) return;
    focusWanted.current = null;
    tile.focus({ preventScroll: true });
  }, [focusTick]);

  const performDeletion = useCallback(
    async ({ ids, mode, fromSelection }: PendingDeletion, refocus: boolean) => {
      const before = latest.current.shown;
      const focused = latest.current.tabStop;
      let gone: string[];
      if (fromSelection) {
        gone = await library.deleteMany(ids, mode);
        setSelection(EMPTY_SELECTION);
      } else {
        gone = (await library.deleteOne(ids[0], mode)) ? [ids[0]] : [];
      }
      afterDeletion(gone);
      const next = focusAfterDeletion(before, gone, focused);
      if (next !== focused) setFocusId(next);
      if (refocus) focusTile(next);
    },
    [library, afterDeletion, focusTile],
  );

  /**
   * Deletes `ids` by the rules of the deletion mode: to the trash, one file goes at once and several
   * after one question; permanently, always after a question.
   */
  const requestDeletion = useCallback(
    async (ids: string[], fromSelection: boolean, hidden = 0) => {
      if (!ids.length) return;
      const keyboard = rootRef.current?.contains(document.activeElement) ?? false;
      const mode = await library.deletionMode();
      const name = ids.length === 1 ? (latest.current.shown.find((item) => item.id === ids[0])?.filename ?? null) : null;
      const request: PendingDeletion = { ids, name, mode, hidden, fromSelection };
      if (mode === 'permanent' || ids.length > 1) setPending(request);
      else void performDeletion(request, keyboard);
    },
    [library, performDeletion],
  );

  // The info panel's file; the focus goes back to its tile when the panel closes.
  const infoFor = useRef<string | null>(null);
  const showInfo = useCallback((id: string) => {
    const item = latest.current.shown.find((entry) => entry.id === id);
    if (!item) return;
    infoFor.current = id;
    setInfo({ id, filename: item.filename });
  }, []);
  const afterInfo = useCallback(() => {
    const id = infoFor.current;
    infoFor.current = null;
    if (id !== null && latest.current.shown.some((item) => item.id === id)) focusTile(id);
    else rootRef.current?.focus({ preventScroll: true });
  }, [focusTile]);
  const closeInfo = useCallback(() => setInfo(null), []);

  /** Strips the generation details from the shown selection; the files stay. */
  const removeDetails = async () => {
    const ids = latest.current.shownSelected;
    if (!ids.length) return;
    let result: BulkDeletionResult;
    try {
      result = await libraryBackend.removeDetails(ids);
    } catch (error) {
      console.error('removing generation details failed', error);
      say('error', translate('media.details.removeFailed', { count: ids.length, error: describeError(error) }));
      return;
    } finally {
      // A rewritten file has a new modification time, and with it a new id; files that matched by
      // their prompt may match no more. The grid shows both before it tells the outcome.
      await Promise.all([library.refresh(), search.rerun()]);
    }
    const failures = (result?.results ?? []).filter((entry) => !entry.success);
    for (const entry of failures) console.error(`${entry.image_id}: ${entry.error ?? ''}`);
    const total = result?.total_count ?? ids.length;
    const success = result?.success_count ?? total - failures.length;
    const failed = result?.failure_count ?? total - success;
    if (success === 0) say('error', translate('media.details.removeFailed', { count: total, error: failures.find((entry) => entry.error)?.error ?? '' }));
    else if (failed === 0) say('success', translate('media.details.removed', { count: success }));
    else say('warning', translate('media.details.someRemoved', { success, total, failed }));
  };

  const deleteSelection = useCallback(() => {
    const { selection: current, shownSelected: ids } = latest.current;
    void requestDeletion(ids, true, current.ids.size - ids.length);
  }, [requestDeletion]);

  const context = useMemo<TileContext>(
    () => ({
      thumbnails,
      players,
      watcher,
      t: translate,
      onToggle: (id, shift) => setSelection((current) => clickTile(current, latest.current.shown, id, shift)),
      onDelete: (id) => void requestDeletion([id], false),
      onUseAsSource: (id) => {
        tracker.handedOver(id);
        latest.current.onImageSelected?.(id);
        mediaHandoff.emitImageSelected(id);
      },
      onOpen: (item: MediaFile) => {
        latest.current.folderActions.openFile(item.path).catch((error: unknown) => {
          console.error(`opening ${item.path} failed`, error);
          say('error', translate('media.openFileFailed'));
        });
      },
      onDragStart: (item: MediaFile, event: DragEvent) => {
        const items = draggedMedia(item, latest.current.shown, latest.current.selection.ids);
        if (!items.length) {
          event.preventDefault();
          return;
        }
        writeDrag(event.dataTransfer, items);
      },
      onFocusTile: (id) => setFocusId(id),
      onInfo: (id) => showInfo(id),
      onView: (id) => openViewer(id),
      claimFocus: (id) => {
        if (focusWanted.current !== id) return false;
        focusWanted.current = null;
        return true;
      },
    }),
    [thumbnails, players, watcher, tracker, requestDeletion, showInfo, openViewer, say],
  );

  const changeDirectory = async () => {
    try {
      const picked = await filePickerGuard.openFilePicker(async () => {
        await folderActions.selectOutputDirectory();
        return true;
      });
      if (!picked) return;
      await library.readOutputDirectory();
      await library.refresh();
      say('success', translate('toasts.outputDirectoryUpdated'));
    } catch (error) {
      // Cancelling the picker lands here too; nothing to tell the user.
      console.error('changing the output folder failed', error);
    }
  };

  const openDirectory = () => {
    folderActions.openDirectory(snapshot.outputDirectory).catch((error: unknown) => {
      console.error('opening the output folder failed', error);
      say('error', translate('media.openDirectoryFailed'));
    });
  };

  const clearAll = () => {
    setSelection(EMPTY_SELECTION);
    setFilter('');
  };

  /**
   * The rating and flag keys (for the selection, else the focused tile), Ctrl+Z for the last change
   * of marks, V to view the focused file and C to compare two to four selected pictures.
   */
  const markByKey = (event: KeyboardEvent, onTile: string | null): boolean => {
    const targets = shownSelected.length > 0 ? shownSelected : onTile !== null ? [onTile] : [];
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && latinLetter(event) === 'z') {
      if (!marks.canUndo()) return false;
      void marks.undo();
      return true;
    }
    const action = keyToMarkAction(event);
    if (action && targets.length > 0) {
      void marks.apply(targets, action);
      return true;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return false;
    const letter = latinLetter(event);
    if (letter === 'v' && onTile !== null) {
      openViewer(onTile);
      return true;
    }
    if (letter === 'c' && shownSelected.length >= 2) {
      const ids = new Set(shownSelected.slice(0, MAX_COMPARED));
      setComparing(shown.filter((item) => ids.has(item.id)));
      void marks.load([...ids]);
      return true;
    }
    return false;
  };

  /** Arrows, Home and End move the focus between tiles; with Shift they select from the anchor. */
  const moveByKey = (event: KeyboardEvent): boolean => {
    if (event.altKey || event.ctrlKey || event.metaKey || isTextField(event.target)) return false;
    const fromTile = tileIdOf(event.target);
    // From the grid itself (after a click on its background), the keys lead into the tiles.
    if (fromTile === null && event.target !== rootRef.current && event.target !== scrollRef.current) return false;
    const from = fromTile ?? tabStop;
    const index = shown.findIndex((item) => item.id === from);
    const next = fromTile === null ? (index >= 0 ? index : 0) : stepIndex(index, event.key, columns, shown.length);
    // At an edge the key does nothing, rather than scrolling the area under the focus.
    if (next === null || !shown[next]) return fromTile !== null;
    const to = shown[next].id;
    if (event.shiftKey && from !== null) setSelection((current) => selectRange(current, latest.current.shown, from, to));
    else setSelection((current) => withAnchor(current, to));
    focusTile(to);
    return true;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    // Keys of the sort menu and of the dialog reach here through their portals; they are theirs.
    if (!(event.target instanceof Node) || !rootRef.current?.contains(event.target)) return;
    if (NAVIGATION_KEYS.has(event.key)) {
      if (moveByKey(event)) event.preventDefault();
      return;
    }
    const onTile = tileIdOf(event.target);
    if (!isTextField(event.target) && markByKey(event, onTile)) {
      event.preventDefault();
      return;
    }
    const action = gridKeyAction(event, isTextField(event.target), shownSelected.length > 0, onTile !== null);
    if (!action) return;
    event.preventDefault();
    if (action === 'toggle-all') setSelection((current) => toggleAll(current, latest.current.shown));
    else if (action === 'delete-selection') deleteSelection();
    else if (action === 'delete-focused' && onTile !== null) void requestDeletion([onTile], false);
    else if (action === 'info' && onTile !== null) showInfo(onTile);
    else clearAll();
  };

  // Until the deletion is done and moves the focus on to the tile that takes the place of the
  // deleted ones, the grid keeps it.
  const afterConfirmation = useCallback(() => {
    if (!rootRef.current?.contains(document.activeElement)) rootRef.current?.focus({ preventScroll: true });
  }, []);
  const confirmDeletion = useCallback(
    (request: PendingDeletion) => {
      setPending(null);
      void performDeletion(request, true);
    },
    [performDeletion],
  );
  const cancelDeletion = useCallback(() => setPending(null), []);
  const chooseSort = useCallback((value: string) => {
    const choice = parseSortValue(value);
    if (choice) setSort(choice);
  }, []);

  // A click anywhere in the grid gives it the keys, unless the click went to a control of its own.
  const onMouseDown = (event: MouseEvent) => {
    if (!isTextField(event.target) && !(event.target instanceof Element && event.target.closest('button, [role="checkbox"]'))) {
      rootRef.current?.focus({ preventScroll: true });
    }
  };

  const selectedCount = selection.ids.size;
  const deletableCount = shownSelected.length;
  const filterActive = filter.trim() !== '';
  const currentSort = sortOption(sort);
  const indexing = indexingText(indexStatus, effectiveLanguage, t);

  let body: ReactNode;
  if (shown.length > 0) {
    body = (
      <GridRows
        scroller={scrollRef}
        shown={shown}
        columns={columns}
        viewportHeight={viewport.height}
        selection={selection}
        newIds={snapshot.newIds}
        tabStop={tabStop}
        language={effectiveLanguage}
        context={context}
        watcher={watcher}
      />
    );
  } else if (searching && found.results === null) {
    body = found.error ? null : (
      <Centered>
        <RefreshCw className="size-8 animate-spin text-muted-foreground" aria-hidden />
        <p className="text-sm text-muted-foreground">{t('media.search.searching')}</p>
      </Centered>
    );
  } else if (searching) {
    body = (
      <Centered>
        <Search className="size-10 text-muted-foreground" aria-hidden />
        <p className="font-medium" data-testid="media-search-empty">{t('images.noResultsFound')}</p>
        <p className="text-sm text-muted-foreground">{t('images.tryDifferentSearch')}</p>
        <Button
          variant="outline"
          size="sm"
          onClick={() => {
            search.clear();
            setFilter('');
          }}
        >
          {t('common.clear')}
        </Button>
      </Centered>
    );
  } else if (filterActive && snapshot.media.length > 0) {
    body = (
      <Centered>
        <Search className="size-10 text-muted-foreground" aria-hidden />
        <p className="font-medium">{t('images.noResultsFound')}</p>
        <p className="text-sm text-muted-foreground">{t('images.tryDifferentSearch')}</p>
        <Button variant="outline" size="sm" onClick={() => setFilter('')}>
          {t('common.clear')}
        </Button>
      </Centered>
    );
  } else if (!generation?.busy && !snapshot.refreshing && snapshot.media.length === 0) {
    body = (
      <Centered>
        <ImageOff className="size-10 text-muted-foreground" aria-hidden />
        <p className="font-medium">{t('images.noImagesGenerated')}</p>
        <p className="text-sm text-muted-foreground">{t('images.createFirstImage')}</p>
      </Centered>
    );
  } else if (snapshot.refreshing) {
    body = (
      <Centered>
        <RefreshCw className="size-8 animate-spin text-muted-foreground" aria-hidden />
        <p className="text-sm text-muted-foreground">{t('images.loadingImages')}</p>
      </Centered>
    );
  } else if (generation?.busy) {
    body = (
      <Centered>
        <Loader2 className="size-8 animate-spin text-primary" aria-hidden />
        <p className="font-medium">{t('images.generatingImages')}</p>
        <p className="text-sm text-muted-foreground">
          {generation.counts} {t('images.completed')}
        </p>
      </Centered>
    );
  } else {
    body = (
      <Centered>
        <p className="text-sm text-muted-foreground">{t('common.ready')}</p>
      </Centered>
    );
  }

  return (
    <div
      ref={rootRef}
      tabIndex={-1}
      data-testid="media-grid"
      className="flex h-full min-h-0 flex-col outline-none"
      onKeyDown={onKeyDown}
      onMouseDown={onMouseDown}
    >
      {/* Above the header, so that the header's last control still leads into the tiles with Tab. */}
      <SearchBar search={found} onChange={(change) => search.setFilters(change)} onClear={() => search.clear()} loadJobs={recentJobs} t={t} />
      <header className="flex h-12 flex-none items-center gap-2 border-b px-3" onMouseDown={startWindowDrag} data-testid="media-header">
        <div className="flex min-w-0 flex-1 items-center gap-2">
          <Tooltip content={t('images.changeDirectory')}>
            <Button variant="ghost" size="icon-sm" aria-label={t('images.changeDirectory')} data-window-control onClick={() => void changeDirectory()}>
              <FolderCog />
            </Button>
          </Tooltip>
          <Tooltip content={t('images.openDirectoryTitle', { directory: snapshot.outputDirectory })}>
            <button
              type="button"
              data-window-control
              data-testid="media-directory"
              aria-label={t('images.openDirectoryTitle', { directory: snapshot.outputDirectory })}
              onClick={openDirectory}
              className="flex max-w-64 min-w-0 items-center gap-1 rounded-md border bg-muted px-2 py-1 text-xs text-muted-foreground hover:bg-accent"
            >
              <Folder className="size-3.5 flex-none" aria-hidden />
              <span className="truncate">{snapshot.outputDirectory}</span>
              <ExternalLink className="size-3 flex-none" aria-hidden />
            </button>
          </Tooltip>
          <span className="text-sm whitespace-nowrap text-muted-foreground" data-testid="media-count">
            ({snapshot.media.length})
            {searching
              ? found.results !== null && ` • ${t('media.search.matching', { count: shown.length })}`
              : filterActive && shown.length !== snapshot.media.length && ` • ${t('images.shown', { count: shown.length })}`}
          </span>
          {indexing && (
            <span className="truncate text-xs whitespace-nowrap text-muted-foreground" role="status" data-testid="media-indexing">
              {indexing}
            </span>
          )}
        </div>
        <div className="flex flex-none items-center gap-2" data-window-control>
          {selectedCount > 0 && (
            <>
              <Tooltip content={`${t('images.selectAll')} [Ctrl+A]`}>
                <Button variant="outline" size="sm" onClick={() => setSelection(selectAll(latest.current.shown))}>
                  {t('images.selectAll')}
                </Button>
              </Tooltip>
              <Tooltip content={`${t('images.delete')} [Del]`}>
                <Button
                  variant="destructive"
                  size="sm"
                  data-testid="media-delete-selection"
                  aria-label={t('media.deleteSelected', { count: deletableCount })}
                  disabled={deletableCount === 0}
                  onClick={deleteSelection}
                >
                  <Trash2 />({deletableCount})
                </Button>
              </Tooltip>
              <Tooltip content={t('media.details.remove')}>
                <Button
                  variant="outline"
                  size="icon-sm"
                  data-testid="media-remove-details"
                  aria-label={t('media.details.removeSelected', { count: deletableCount })}
                  disabled={deletableCount === 0}
                  onClick={() => void removeDetails()}
                >
                  <Eraser />
                </Button>
              </Tooltip>
            </>
          )}
          <SortMenu value={currentSort?.value ?? ''} onChange={chooseSort} t={texts} />
          <div className="relative w-48">
            <Search className="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
            <Input
              value={filter}
              onChange={(event) => setFilter(event.target.value)}
              placeholder={t('images.filterByFilename')}
              aria-label={t('images.filterByFilename')}
              data-testid="media-filter"
              className="h-8 pr-7 pl-7 text-xs"
            />
            {filterActive && (
              <Tooltip content={t('common.clear')}>
                <button
                  type="button"
                  aria-label={t('common.clear')}
                  className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded p-0.5 text-muted-foreground hover:bg-accent"
                  onClick={() => setFilter('')}
                >
                  <X className="size-3.5" aria-hidden />
                </button>
              </Tooltip>
            )}
          </div>
          <Tooltip content={t('images.refresh')}>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={t('images.refresh')}
              data-testid="media-refresh"
              disabled={snapshot.refreshing}
              onClick={() => void library.refresh()}
            >
              <RefreshCw className={cn(snapshot.refreshing && 'animate-spin')} />
            </Button>
          </Tooltip>
        </div>
      </header>
      <div ref={scrollRef} className="relative min-h-0 flex-1 overflow-y-auto" data-testid="media-scroll">
        {body}
      </div>
      <ShownConfirmDeletion pending={pending} t={texts} onConfirm={confirmDeletion} onCancel={cancelDeletion} onConfirmedClose={afterConfirmation} />
      <ShownInfoPanel target={info} backend={libraryBackend} t={texts} describeError={describeError} onClose={closeInfo} onClosedFocus={afterInfo} />
      {viewing !== null && (
        <Viewer items={shown} index={viewing} onIndexChange={setViewing} onClose={closeViewer} marks={marksOf} onRate={rateFiles} onFlag={flagFiles} />
      )}
      {comparing && <Compare items={comparing} marks={marksOf} onRate={rateFiles} onFlag={flagFiles} onClose={closeViewer} />}
    </div>
  );
}

// The header's menu and the dialogs render again only when their own props change, not with every
// library change (a running job changes it several times a second).
const ShownConfirmDeletion = memo(ConfirmDeletion);
const ShownInfoPanel = memo(InfoPanel);

const SortMenu = memo(function SortMenu({ value, onChange, t }: { value: string; onChange: (value: string) => void; t: (key: string) => string }) {
  return (
    <Select value={value} onValueChange={onChange}>
      <Tooltip content={t('images.sortBy')}>
        <SelectTrigger className="h-8 w-auto gap-1.5 text-xs" aria-label={t('images.sortBy')} data-testid="media-sort">
          <ArrowUpDown className="size-3.5" aria-hidden />
          <SelectValue placeholder={t(SORT_PLACEHOLDER_KEY)} />
        </SelectTrigger>
      </Tooltip>
      <SelectContent>
        {SORT_OPTIONS.map((option) => (
          <SelectItem key={option.value} value={option.value}>
            {t(option.key)}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
});

function Centered({ children }: { children: ReactNode }) {
  return <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">{children}</div>;
}
