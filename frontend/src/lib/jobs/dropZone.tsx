// Drag-and-drop target for images: desktop files, or media dragged from the grid.
import { useRef, useState, type ComponentProps, type DragEvent } from 'react';
import { call as bridgeCall } from '../../bridge';
import { cn } from '../utils';
import { readAsDataUri } from './pickers';

export const MEDIA_ID_TYPE = 'application/x-media-id';
export const MEDIA_PATH_TYPE = 'application/x-media-path';
export const MEDIA_URL_TYPE = 'application/x-media-url';

export interface DropRules {
  /** A content-type pattern such as "image/*". */
  accept?: string;
  /** Unlimited when absent. */
  maxFiles?: number;
  currentCount?: number;
}

/** What a drop offers, as far as the handling needs it (a DataTransfer fits). */
export interface DropData {
  types: readonly string[];
  getData(type: string): string;
  files: ArrayLike<File>;
}

export type OnDrop = (dataUri: string, pathOrId: string) => void | Promise<void>;

export interface DropDeps {
  readPath: (path: string) => Promise<string>;
  readBlobUrl: (url: string) => Promise<string>;
  readFile: (file: File) => Promise<string>;
  log: (message: string, detail?: unknown) => void;
}

export const defaultDropDeps: DropDeps = {
  readPath: (path) => bridgeCall<string>('FileService', 'GetFileWithDataURI', path),
  readBlobUrl: async (url) => readAsDataUri(await (await fetch(url)).blob()),
  readFile: (file) => readAsDataUri(file),
  log: (message, detail) => console.warn(message, detail ?? ''),
};

/** Whether a content type matches a pattern where "*" stands for anything. */
export function matchesAccept(type: string, accept: string | undefined): boolean {
  if (!accept) return true;
  return accept
    .split(',')
    .map((pattern) => pattern.trim())
    .filter(Boolean)
    .some((pattern) => {
      const escaped = pattern.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*');
      return new RegExp(`^${escaped}$`, 'i').test(type);
    });
}

/** A grid drag value: a JSON list, or a single plain value. */
export function parseMediaList(raw: string): string[] {
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.map((item) => String(item ?? '')) : [String(parsed)];
  } catch {
    return [raw];
  }
}

export function freeSlots({ maxFiles, currentCount }: DropRules): number {
  return (maxFiles ?? Infinity) - (currentCount ?? 0);
}

export function isGridDrag(types: readonly string[]): boolean {
  return [MEDIA_ID_TYPE, MEDIA_PATH_TYPE, MEDIA_URL_TYPE].some((type) => types.includes(type));
}

/** Delivers what a drop brings to `onDrop`, one item after the other; failing items are skipped. */
export async function handleDrop(data: DropData, rules: DropRules, onDrop: OnDrop, deps: DropDeps = defaultDropDeps): Promise<void> {
  const free = freeSlots(rules);
  if (free <= 0) return;
  if (isGridDrag(data.types)) {
    const ids = parseMediaList(data.getData(MEDIA_ID_TYPE));
    const paths = parseMediaList(data.getData(MEDIA_PATH_TYPE));
    const urls = parseMediaList(data.getData(MEDIA_URL_TYPE));
    const count = Math.max(ids.length, paths.length, urls.length);
    const taken = rules.maxFiles === 1 ? 1 : Math.min(count, free);
    for (let i = 0; i < taken; i++) {
      const [id, path, url] = [ids[i] ?? '', paths[i] ?? '', urls[i] ?? ''];
      try {
        let dataUri: string;
        if (url.startsWith('blob:')) dataUri = await deps.readBlobUrl(url);
        else if (path) dataUri = await deps.readPath(path);
        else continue;
        await onDrop(dataUri, path || id);
      } catch (error) {
        deps.log(`a dropped item could not be read (${path || id})`, error);
      }
    }
    return;
  }
  const files = Array.from(data.files)
    .filter((file) => matchesAccept(file.type, rules.accept))
    .slice(0, free);
  for (const file of files) {
    try {
      const dataUri = await deps.readFile(file);
      // The desktop shell may add the file's path; a plain browser does not.
      const path = (file as File & { path?: string }).path;
      await onDrop(dataUri, path || dataUri);
    } catch (error) {
      deps.log(`a dropped file could not be read (${file.name})`, error);
    }
  }
}

export interface DropZoneHandlers {
  onDragEnter: (event: DragEvent) => void;
  onDragOver: (event: DragEvent) => void;
  onDragLeave: (event: DragEvent) => void;
  onDrop: (event: DragEvent) => void;
}

/** Drop handling for any element: spread `handlers` on it and read `isDragging` for the highlight. */
export function useDropZone(rules: DropRules & { onDrop: OnDrop; disabled?: boolean }) {
  const [isDragging, setDragging] = useState(false);
  // Enter and leave fire for every child crossed; the target is left only when they balance.
  const depth = useRef(0);
  const stop = (event: DragEvent) => {
    event.preventDefault();
    event.stopPropagation();
  };
  const handlers: DropZoneHandlers = {
    onDragEnter: (event) => {
      stop(event);
      if (rules.disabled) return;
      depth.current += 1;
      setDragging(true);
    },
    onDragOver: (event) => {
      stop(event);
      if (!rules.disabled) event.dataTransfer.dropEffect = 'copy';
    },
    onDragLeave: (event) => {
      stop(event);
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setDragging(false);
    },
    onDrop: (event) => {
      stop(event);
      depth.current = 0;
      setDragging(false);
      if (rules.disabled) return;
      void handleDrop(event.dataTransfer, rules, rules.onDrop);
    },
  };
  return { isDragging, handlers };
}

export interface DropZoneProps extends DropRules, Omit<ComponentProps<'div'>, 'onDrop'> {
  onDrop: OnDrop;
  disabled?: boolean;
  /** Classes added while something is dragged over. */
  draggingClassName?: string;
}

export function DropZone({ accept, maxFiles, currentCount, onDrop, disabled, className, draggingClassName, children, ...props }: DropZoneProps) {
  const { isDragging, handlers } = useDropZone({ accept, maxFiles, currentCount, onDrop, disabled });
  return (
    <div
      data-dragging={isDragging || undefined}
      className={cn(className, isDragging && (draggingClassName ?? 'border-primary bg-primary/5 ring-2 ring-primary/30'))}
      {...handlers}
      {...props}
    >
      {children}
    </div>
  );
}

/**
 * Files dragged onto the page outside every drop zone: a browser's default is to open the file in
 * place of the page, which would throw away every form's state. Drop zones stop their events
 * before they reach the window, so whatever arrives here missed them. Returns the remover.
 */
export function guardPageAgainstStrayDrops(target: Pick<Window, 'addEventListener' | 'removeEventListener'>) {
  const refuse = (event: Event) => {
    event.preventDefault();
    const transfer = (event as globalThis.DragEvent).dataTransfer;
    // Shows the "no drop here" cursor instead of a copy.
    if (transfer) transfer.dropEffect = 'none';
  };
  target.addEventListener('dragover', refuse);
  target.addEventListener('drop', refuse);
  return () => {
    target.removeEventListener('dragover', refuse);
    target.removeEventListener('drop', refuse);
  };
}
