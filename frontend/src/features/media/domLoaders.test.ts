import { describe, expect, it } from 'vitest';
import { capturePoster, loadImage, LOAD_LIMIT_MS, type PosterDeps } from './domLoaders';

/** Timers the test fires by hand. */
function manualTimers() {
  const pending = new Map<number, { run: () => void; ms: number }>();
  let next = 1;
  return {
    pending,
    timers: {
      setTimer: (run: () => void, ms: number) => {
        pending.set(next, { run, ms });
        return next++;
      },
      clearTimer: (handle: unknown) => void pending.delete(handle as number),
    },
    fireAll: () => {
      for (const [id, timer] of [...pending]) {
        pending.delete(id);
        timer.run();
      }
    },
  };
}

function fakeVideo(size: { videoWidth: number; videoHeight: number }) {
  return {
    ...size,
    muted: false,
    preload: '',
    playsInline: false,
    src: '',
    currentTime: 0,
    released: false,
    onloadedmetadata: null as null | (() => void),
    onseeked: null as null | (() => void),
    onerror: null as null | (() => void),
    pause() {},
    removeAttribute(name: string) {
      if (name === 'src') this.released = true;
    },
    load() {},
  };
}

function posterSetup(size = { videoWidth: 1920, videoHeight: 1080 }, context: 'ok' | 'none' | 'throws' = 'ok') {
  const video = fakeVideo(size);
  const canvas = {
    width: 0,
    height: 0,
    drawn: null as null | number[],
    getContext() {
      if (context === 'none') return null;
      return {
        drawImage: (_v: unknown, x: number, y: number, w: number, h: number) => {
          if (context === 'throws') throw new Error('tainted');
          canvas.drawn = [x, y, w, h];
        },
      };
    },
    toDataURL: (type: string, quality: number) => `data:${type};q=${quality}`,
  };
  const clock = manualTimers();
  const deps: PosterDeps = {
    createVideo: () => video as unknown as HTMLVideoElement,
    createCanvas: () => canvas as unknown as HTMLCanvasElement,
    timers: clock.timers,
  };
  return { video, canvas, clock, deps };
}

describe('capturePoster', () => {
  it.each([
    { what: 'draws the frame at the video size', size: { videoWidth: 1920, videoHeight: 1080 }, drawn: [0, 0, 1920, 1080] },
    { what: 'uses 640 × 360 when the player reports no size', size: { videoWidth: 0, videoHeight: 0 }, drawn: [0, 0, 640, 360] },
  ])('$what', async ({ size, drawn }) => {
    const s = posterSetup(size);
    const poster = capturePoster('/images/v.mp4', s.deps);
    expect(s.video).toMatchObject({ muted: true, preload: 'metadata', src: '/images/v.mp4' });
    s.video.onloadedmetadata!();
    expect(s.video.currentTime).toBe(0.001);
    s.video.onseeked!();
    expect(await poster).toBe('data:image/jpeg;q=0.8');
    expect(s.canvas.drawn).toEqual(drawn);
    expect(s.video.released).toBe(true);
    expect(s.clock.pending.size).toBe(0);
  });

  it.each([
    { what: 'no 2-D context', context: 'none' as const },
    { what: 'a drawing failure', context: 'throws' as const },
  ])('gives no poster after $what', async ({ context }) => {
    const s = posterSetup(undefined, context);
    const poster = capturePoster('/images/v.mp4', s.deps);
    s.video.onloadedmetadata!();
    s.video.onseeked!();
    expect(await poster).toBeNull();
    expect(s.video.released).toBe(true);
  });

  it.each([
    { what: 'no metadata within the limit', act: (s: ReturnType<typeof posterSetup>) => s.clock.fireAll(), outcome: 'rejects' },
    { what: 'a load error before the metadata', act: (s: ReturnType<typeof posterSetup>) => s.video.onerror!(), outcome: 'rejects' },
    {
      what: 'a seek that never ends',
      act: (s: ReturnType<typeof posterSetup>) => {
        s.video.onloadedmetadata!();
        s.clock.fireAll();
      },
      outcome: 'null',
    },
    {
      what: 'a load error after the metadata',
      act: (s: ReturnType<typeof posterSetup>) => {
        s.video.onloadedmetadata!();
        s.video.onerror!();
      },
      outcome: 'null',
    },
  ])('$what: $outcome', async ({ act, outcome }) => {
    const s = posterSetup();
    const poster = capturePoster('/images/v.mp4', s.deps);
    expect([...s.clock.pending.values()].map((timer) => timer.ms)).toEqual([LOAD_LIMIT_MS]);
    act(s);
    if (outcome === 'rejects') await expect(poster).rejects.toThrow();
    else expect(await poster).toBeNull();
    expect(s.video.released).toBe(true);
  });
});

describe('loadImage', () => {
  function fakeImage(decode: () => Promise<void>) {
    return { decoding: '', src: '', decode } as unknown as HTMLImageElement;
  }

  it.each([
    { what: 'resolves once decoded', decode: () => Promise.resolve(), fire: false, outcome: 'resolves' },
    { what: 'rejects when decoding fails', decode: () => Promise.reject(new Error('broken')), fire: false, outcome: 'rejects' },
    { what: 'rejects when no answer comes in time', decode: () => new Promise<void>(() => undefined), fire: true, outcome: 'rejects' },
  ])('$what', async ({ decode, fire, outcome }) => {
    const clock = manualTimers();
    const image = fakeImage(decode);
    const loaded = loadImage('/images/a.png', () => image, clock.timers);
    expect(image.decoding).toBe('async');
    expect(image.src).toBe('/images/a.png');
    if (fire) clock.fireAll();
    if (outcome === 'resolves') await expect(loaded).resolves.toBeUndefined();
    else await expect(loaded).rejects.toThrow();
  });
});
