// Dropped images of the batch form become files the back end can read: they are gathered for a
// moment (a drop delivers its images one after the other) and then saved through the localhost API
// together. Either the whole batch is added or, if any save fails, none of it.
import { TOKEN_HEADER } from '@/bridge';

export const GATHER_MS = 100;
export const SAVE_PREVIEW_ENDPOINT = '/api/save-preview-image';

export interface SavedPreview {
  file_path: string;
  http_url: string;
}

/** Saves one data URI as a temporary file; rejects on anything but a 2xx answer. */
export async function savePreviewImage(
  base: string,
  dataUri: string,
  { fetch, token }: { fetch: typeof globalThis.fetch; token: () => string | null },
): Promise<SavedPreview> {
  const headers: Record<string, string> = { 'Content-Type': 'text/plain' };
  const value = token();
  if (value) headers[TOKEN_HEADER] = value;
  const response = await fetch(base + SAVE_PREVIEW_ENDPOINT, { method: 'POST', headers, body: dataUri });
  const text = await response.text();
  if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}: ${text}`);
  const answer = JSON.parse(text) as Partial<SavedPreview>;
  return { file_path: String(answer.file_path ?? ''), http_url: String(answer.http_url ?? '') };
}

export interface UploadQueueDeps {
  save: (dataUri: string) => Promise<SavedPreview>;
  /** The saved batch, in the order the images were dropped. */
  onSaved: (saved: SavedPreview[]) => void;
  onUploading: (uploading: boolean) => void;
  log: (message: string, detail?: unknown) => void;
}

export class DropUploadQueue {
  private queue: string[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;

  constructor(private readonly deps: UploadQueueDeps) {}

  get pending(): number {
    return this.queue.length;
  }

  get uploading(): boolean {
    return this.running;
  }

  /** Queues a dropped image and restarts the gathering time. */
  add(dataUri: string): void {
    this.queue.push(dataUri);
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, GATHER_MS);
  }

  /** Images queued while a save runs wait for the next drop's timer. */
  private async flush(): Promise<void> {
    if (this.running || this.queue.length === 0) return;
    this.running = true;
    this.deps.onUploading(true);
    const batch = this.queue;
    this.queue = [];
    try {
      this.deps.onSaved(await Promise.all(batch.map((dataUri) => this.deps.save(dataUri))));
    } catch (error) {
      this.deps.log(`saving ${batch.length} dropped image(s) failed; none was added`, error);
    } finally {
      this.running = false;
      this.deps.onUploading(false);
    }
  }
}
