import type { ThumbnailLoaders } from './thumbnails';

// Loading thumbnails in the web view. Pictures are decoded off the main thread before the tile
// shows them, so scrolling never waits for a decode; videos give their first frame as a poster.

export const LOAD_LIMIT_MS = 10_000;
/** Just past 0: some decoders show no frame for a seek to exactly 0. */
export const POSTER_SEEK_S = 0.001;
export const POSTER_FALLBACK = { width: 640, height: 360 } as const;
export const POSTER_QUALITY = 0.8;

interface Timers {
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

const browserTimers: Timers = {
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function loadImage(
  url: string,
  createImage: () => HTMLImageElement = () => new Image(),
  timers: Timers = browserTimers,
): Promise<void> {
  return new Promise((resolve, reject) => {
    const image = createImage();
    const timer = timers.setTimer(() => {
      image.src = '';
      reject(new Error(`no answer for ${url} within ${LOAD_LIMIT_MS} ms`));
    }, LOAD_LIMIT_MS);
    image.decoding = 'async';
    image.src = url;
    image.decode().then(
      () => {
        timers.clearTimer(timer);
        resolve();
      },
      (error: unknown) => {
        timers.clearTimer(timer);
        reject(error instanceof Error ? error : new Error(String(error)));
      },
    );
  });
}

export interface PosterDeps {
  createVideo: () => HTMLVideoElement;
  createCanvas: () => HTMLCanvasElement;
  timers: Timers;
}

const browserPosterDeps: PosterDeps = {
  createVideo: () => document.createElement('video'),
  createCanvas: () => document.createElement('canvas'),
  timers: browserTimers,
};

/**
 * The first frame of a video as a JPEG data URI. Only the metadata and one frame are fetched.
 * Resolves null when the frame cannot be drawn; rejects when no metadata come in time.
 */
export function capturePoster(url: string, deps: PosterDeps = browserPosterDeps): Promise<string | null> {
  return new Promise((resolve, reject) => {
    const video = deps.createVideo();
    let settled = false;
    const release = () => {
      video.onloadedmetadata = null;
      video.onseeked = null;
      video.onerror = null;
      video.pause();
      video.removeAttribute('src');
      video.load();
    };
    const finish = (poster: string | null, error?: Error) => {
      if (settled) return;
      settled = true;
      deps.timers.clearTimer(timer);
      release();
      if (error) reject(error);
      else resolve(poster);
    };
    let metadata = false;
    // Also bounds the seek, so a frame that never comes cannot hold a place in the load queue.
    const timer = deps.timers.setTimer(
      () => (metadata ? finish(null) : finish(null, new Error(`no metadata for ${url} within ${LOAD_LIMIT_MS} ms`))),
      LOAD_LIMIT_MS,
    );
    video.onloadedmetadata = () => {
      metadata = true;
      video.currentTime = POSTER_SEEK_S;
    };
    video.onseeked = () => {
      try {
        const canvas = deps.createCanvas();
        canvas.width = video.videoWidth || POSTER_FALLBACK.width;
        canvas.height = video.videoHeight || POSTER_FALLBACK.height;
        const context = canvas.getContext('2d');
        if (!context) return finish(null);
        context.drawImage(video, 0, 0, canvas.width, canvas.height);
        finish(canvas.toDataURL('image/jpeg', POSTER_QUALITY));
      } catch {
        finish(null);
      }
    };
    // Without metadata no poster can come: the tile shows its error mark at once instead of later.
    video.onerror = () => (metadata ? finish(null) : finish(null, new Error(`cannot load ${url}`)));
    video.muted = true;
    video.preload = 'metadata';
    video.playsInline = true;
    video.src = url;
  });
}

export const domLoaders: ThumbnailLoaders = {
  image: (url) => loadImage(url),
  poster: (url) => capturePoster(url),
};
