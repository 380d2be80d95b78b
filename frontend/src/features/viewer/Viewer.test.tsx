// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { languageState, type LanguageSnapshot } from '@/lib/i18n';
import type { FileMarks, Flag, Rating } from './marks';
import { fullSizeUrl } from './pictures';
import { blockingAxeFindings, latinTexts, layOut, mediaFile } from './testing';
import { Viewer, type MediaList } from './Viewer';
import { actualSizeView, fitView, transformOf, wheelFactor, zoomAt } from './zoom';

const BOX = { width: 800, height: 600 };
const PICTURE = { width: 1600, height: 900 };
const FILES = [mediaFile('a.png'), mediaFile('b.jpg'), mediaFile('c.mp4'), mediaFile('d.png'), mediaFile('e.webp')];

interface Harness {
  items?: MediaList;
  index?: number;
  marks?: Record<string, FileMarks>;
}

function open({ items = FILES, index = 1, marks = {} }: Harness = {}) {
  const calls = {
    index: [] as number[],
    close: [] as Array<string | null>,
    rate: [] as Array<[string[], Rating]>,
    flag: [] as Array<[string[], Flag]>,
    loaded: [] as string[],
  };
  // The caller keeps the position, as the grid will.
  function Shown() {
    const [at, setAt] = useState(index);
    const [closed, setClosed] = useState(false);
    if (closed) return null;
    return (
      <Viewer
        items={items}
        index={at}
        onIndexChange={(next) => {
          calls.index.push(next);
          setAt(next);
        }}
        onClose={(id) => {
          calls.close.push(id);
          setClosed(true);
        }}
        marks={(id) => marks[id]}
        onRate={(ids, rating) => calls.rate.push([ids, rating])}
        onFlag={(ids, flag) => calls.flag.push([ids, flag])}
        loadPicture={(url) => calls.loaded.push(url)}
      />
    );
  }
  render(<Shown />);
  return calls;
}

const dialog = () => screen.getByRole('dialog');
const press = (key: string, extra: Record<string, unknown> = {}) => fireEvent.keyDown(document.activeElement ?? dialog(), { key, ...extra });
const frame = () => screen.getByTestId('picture-frame');
const stage = () => screen.getByTestId('viewer-stage');

let restoreLayout: () => void;
beforeEach(() => {
  restoreLayout = layOut(BOX.width, BOX.height);
});
afterEach(() => {
  cleanup();
  restoreLayout();
  vi.restoreAllMocks();
});

describe('Viewer', () => {
  it('opens at the given file: a modal dialog named by the file, its place in the list and its size', () => {
    open({ index: 1 });
    expect(screen.getByRole('dialog', { name: 'b.jpg' }).getAttribute('aria-modal')).toBe('true');
    expect(screen.getByTestId('viewer-position').textContent).toBe('2 of 5 · 1600 × 900 px');
    expect(screen.getByRole('img', { name: 'b.jpg' }).getAttribute('src')).toBe(fullSizeUrl(FILES[1]));
    // As large as fits, in its own shape: 1600 × 900 in 800 × 600 is half size, centred.
    expect(frame().style.transform).toBe(transformOf(fitView(PICTURE, BOX)));
    expect(frame().style.width).toBe('1600px');
    expect(frame().style.height).toBe('900px');
    expect(dialog().contains(document.activeElement)).toBe(true);
  });

  it('shows a video in a player, which keeps its own arrow keys; the marks keys still mark', () => {
    const calls = open({ index: 2 });
    const player = screen.getByTestId('viewer-video') as HTMLVideoElement;
    expect(player.controls).toBe(true);
    expect(player.getAttribute('src')).toBe('/images/c.mp4');
    fireEvent.keyDown(player, { key: 'ArrowRight' });
    fireEvent.keyDown(player, { key: '4' });
    expect(calls.index).toEqual([]);
    expect(calls.rate).toEqual([[['id-c.mp4'], 4]]);
  });

  it.each<[string, number, string[], number[], string]>([
    ['right steps to the next file', 1, ['ArrowRight'], [2], 'c.mp4'],
    ['left steps to the previous file', 1, ['ArrowLeft'], [0], 'a.png'],
    ['steps add up', 0, ['ArrowRight', 'ArrowRight', 'ArrowRight'], [1, 2, 3], 'd.png'],
    ['left at the first file stays', 0, ['ArrowLeft'], [], 'a.png'],
    ['right at the last file stays', 4, ['ArrowRight'], [], 'e.webp'],
    ['End goes to the last file', 1, ['End'], [4], 'e.webp'],
    ['Home goes to the first file', 3, ['Home'], [0], 'a.png'],
  ])('%s', (_what, index, keys, steps, name) => {
    const calls = open({ index });
    for (const key of keys) press(key);
    expect(calls.index).toEqual(steps);
    expect(screen.getByRole('dialog', { name })).toBeTruthy();
  });

  it('steps with the buttons, which are disabled at the ends', () => {
    const calls = open({ index: 0 });
    expect((screen.getByTestId('viewer-previous') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('viewer-next'));
    fireEvent.click(screen.getByTestId('viewer-previous'));
    expect(calls.index).toEqual([1, 0]);
  });

  it('reads the files by position from a list it never copies', () => {
    const read: number[] = [];
    const items: MediaList = { length: 100_000, at: (i) => (read.push(i), mediaFile(`f${i}.png`)) };
    const calls = open({ items, index: 50_000 });
    press('ArrowRight');
    expect(calls.index).toEqual([50_001]);
    expect(screen.getByRole('dialog', { name: 'f50001.png' })).toBeTruthy();
    expect(Math.min(...read)).toBeGreaterThanOrEqual(49_999);
    expect(Math.max(...read)).toBeLessThanOrEqual(50_002);
  });

  it('Escape closes and names the file shown last', () => {
    const calls = open({ index: 0 });
    press('ArrowRight');
    press('Escape');
    expect(calls.close).toEqual(['id-b.jpg']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the close button closes too', () => {
    const calls = open({ index: 3 });
    fireEvent.click(screen.getByTestId('viewer-close'));
    expect(calls.close).toEqual(['id-d.png']);
  });

  it.each<[string, Record<string, unknown>, Array<[string[], Rating]>, Array<[string[], Flag]>]>([
    ['0 clears the rating', { key: '0' }, [[['id-b.jpg'], 0]], []],
    ['3 rates three stars', { key: '3' }, [[['id-b.jpg'], 3]], []],
    ['5 rates five stars', { key: '5' }, [[['id-b.jpg'], 5]], []],
    ['P picks', { key: 'p', code: 'KeyP' }, [], [[['id-b.jpg'], 'pick']]],
    ['X rejects', { key: 'x', code: 'KeyX' }, [], [[['id-b.jpg'], 'reject']]],
    ['U clears the flag', { key: 'u', code: 'KeyU' }, [], [[['id-b.jpg'], 'none']]],
    ['Ctrl+Z does not mark', { key: 'z', code: 'KeyZ', ctrlKey: true }, [], []],
    ['6 does not rate', { key: '6' }, [], []],
  ])('%s the shown file', (_what, event, rated, flagged) => {
    const calls = open({ index: 1 });
    press(event.key as string, event);
    expect(calls.rate).toEqual(rated);
    expect(calls.flag).toEqual(flagged);
  });

  it('shows the marks and the prompt; a star click rates, the same star clears, the flag buttons toggle', () => {
    const calls = open({ index: 1, marks: { 'id-b.jpg': { rating: 3, flag: 'pick', prompt: 'a red fox in snow' } } });
    const rating = screen.getByTestId('marks-rating');
    expect(within(rating).getAllByRole('button').map((star) => star.getAttribute('aria-pressed'))).toEqual(['true', 'true', 'true', 'false', 'false']);
    expect(screen.getByTestId('marks-flag-text').textContent).toBe('Picked');
    expect(screen.getByTestId('viewer-prompt').textContent).toBe('a red fox in snow');
    fireEvent.click(within(rating).getByRole('button', { name: 'Rate 5 stars' }));
    fireEvent.click(within(rating).getByRole('button', { name: 'Rate 3 stars' }));
    fireEvent.click(screen.getByRole('button', { name: 'Pick' }));
    fireEvent.click(screen.getByRole('button', { name: 'Reject' }));
    expect(calls.rate).toEqual([
      [['id-b.jpg'], 5],
      [['id-b.jpg'], 0],
    ]);
    expect(calls.flag).toEqual([
      [['id-b.jpg'], 'none'],
      [['id-b.jpg'], 'reject'],
    ]);
  });

  it('a file without marks shows none and no prompt', () => {
    open({ index: 0 });
    expect(screen.getByTestId('marks-rating').dataset.rating).toBe('0');
    expect(screen.getByTestId('marks-flag-text').textContent).toBe('Not flagged');
    expect(screen.queryByTestId('viewer-prompt')).toBeNull();
  });

  it('keeps its presses from the component that opened it', () => {
    const outer = vi.fn();
    render(
      <div onMouseDown={outer} onPointerDown={outer}>
        <Viewer items={FILES} index={0} onIndexChange={() => undefined} onClose={() => undefined} onRate={() => undefined} onFlag={() => undefined} loadPicture={() => undefined} />
      </div>,
    );
    fireEvent.pointerDown(stage(), { button: 0, pointerId: 1 });
    fireEvent.mouseDown(stage());
    fireEvent.mouseDown(screen.getByTestId('viewer-next'));
    expect(outer).not.toHaveBeenCalled();
  });

  it('says so when the picture cannot be loaded', () => {
    open({ index: 0 });
    fireEvent.error(screen.getByRole('img', { name: 'a.png' }));
    expect(screen.getByRole('alert').textContent).toBe('The file could not be loaded');
  });

  it('follows a list that shrinks under it, and closes when it empties', () => {
    const calls = { close: [] as Array<string | null> };
    const props = { index: 4, onIndexChange: () => undefined, onClose: (id: string | null) => calls.close.push(id), onRate: () => undefined, onFlag: () => undefined, loadPicture: () => undefined };
    const { rerender } = render(<Viewer items={FILES} {...props} />);
    rerender(<Viewer items={FILES.slice(0, 2)} {...props} />);
    expect(screen.getByRole('dialog', { name: 'b.jpg' })).toBeTruthy();
    rerender(<Viewer items={[]} {...props} />);
    expect(calls.close).toEqual([null]);
  });

  it('loads the neighbouring pictures ahead, and again after each step; never a video', () => {
    const calls = open({ index: 0 });
    expect(calls.loaded).toEqual([fullSizeUrl(FILES[1])]);
    press('ArrowRight');
    // b's neighbours: c is a video, a is held already.
    expect(calls.loaded).toEqual([fullSizeUrl(FILES[1]), fullSizeUrl(FILES[0])]);
    press('ArrowRight');
    expect(calls.loaded).toEqual([fullSizeUrl(FILES[1]), fullSizeUrl(FILES[0]), fullSizeUrl(FILES[3])]);
  });
});

describe('Viewer zoom and pan', () => {
  const fit = fitView(PICTURE, BOX);

  it('the wheel zooms around the pointer', () => {
    open({ index: 0 });
    fireEvent.wheel(stage(), { deltaY: -300, deltaMode: 0, clientX: 100, clientY: 120 });
    expect(frame().style.transform).toBe(transformOf(zoomAt(fit, wheelFactor(-300, 0, BOX.height), { x: 100, y: 120 }, PICTURE, BOX)));
  });

  it('1:1 and Fit buttons, and Z and F keys', () => {
    open({ index: 0 });
    const actual = transformOf(actualSizeView(fit, PICTURE, BOX));
    fireEvent.click(screen.getByTestId('viewer-actual-size'));
    expect(frame().style.transform).toBe(actual);
    expect(screen.getByTestId('viewer-zoom').textContent).toBe('100%');
    fireEvent.click(screen.getByTestId('viewer-fit'));
    expect(frame().style.transform).toBe(transformOf(fit));
    press('z', { code: 'KeyZ' });
    expect(frame().style.transform).toBe(actual);
    press('z', { code: 'KeyZ' });
    expect(frame().style.transform).toBe(transformOf(fit));
    press('+');
    expect(frame().style.transform).not.toBe(transformOf(fit));
    press('f', { code: 'KeyF' });
    expect(frame().style.transform).toBe(transformOf(fit));
  });

  it('dragging pans a zoomed picture, no further than its edges', () => {
    open({ index: 0 });
    press('z', { code: 'KeyZ' });
    fireEvent.pointerDown(stage(), { button: 0, pointerId: 1, clientX: 300, clientY: 300 });
    fireEvent.pointerMove(stage(), { pointerId: 1, clientX: 340, clientY: 280 });
    expect(frame().style.transform).toBe('translate(-360px, -170px) scale(1)');
    fireEvent.pointerMove(stage(), { pointerId: 1, clientX: 5000, clientY: 5000 });
    expect(frame().style.transform).toBe('translate(0px, 0px) scale(1)');
    fireEvent.pointerUp(stage(), { pointerId: 1, clientX: 5000, clientY: 5000 });
    fireEvent.pointerMove(stage(), { pointerId: 1, clientX: 0, clientY: 0 });
    expect(frame().style.transform).toBe('translate(0px, 0px) scale(1)');
  });

  it('dragging a fitted picture moves nothing', () => {
    open({ index: 0 });
    fireEvent.pointerDown(stage(), { button: 0, pointerId: 1, clientX: 300, clientY: 300 });
    fireEvent.pointerMove(stage(), { pointerId: 1, clientX: 100, clientY: 100 });
    expect(frame().style.transform).toBe(transformOf(fit));
  });

  it('the next file opens fitted', () => {
    open({ index: 0 });
    press('z', { code: 'KeyZ' });
    press('ArrowRight');
    expect(frame().style.transform).toBe(transformOf(fit));
  });

  it('a picture the listing gave no size for takes the size it loads with', () => {
    open({ items: [mediaFile('n.png', { width: 0, height: 0 })], index: 0 });
    const image = screen.getByRole('img', { name: 'n.png' });
    expect(screen.queryByTestId('picture-frame')).toBeNull();
    Object.defineProperty(image, 'naturalWidth', { value: 400 });
    Object.defineProperty(image, 'naturalHeight', { value: 300 });
    fireEvent.load(image);
    expect(frame().style.transform).toBe(transformOf(fitView({ width: 400, height: 300 }, BOX)));
    expect(screen.getByTestId('viewer-position').textContent).toBe('1 of 1 · 400 × 300 px');
  });
});

describe('Viewer focus', () => {
  it('keeps the focus inside while open and gives it back on close', async () => {
    const opener = document.createElement('button');
    const outside = document.createElement('button');
    document.body.append(opener, outside);
    opener.focus();
    try {
      const calls = open({ index: 0 });
      expect(dialog().contains(document.activeElement)).toBe(true);
      outside.focus();
      expect(dialog().contains(document.activeElement)).toBe(true);
      press('Escape');
      expect(calls.close).toEqual(['id-a.png']);
      await act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
      expect(document.activeElement).toBe(opener);
    } finally {
      opener.remove();
      outside.remove();
    }
  });

  it('leaves the focus where the caller put it on close (the tile of the file shown last)', async () => {
    const opener = document.createElement('button');
    const tile = document.createElement('button');
    document.body.append(opener, tile);
    opener.focus();
    try {
      function Grid() {
        const [shown, setShown] = useState(true);
        // As the grid does: the tile takes the focus once the viewer is gone.
        useEffect(() => {
          if (!shown) tile.focus();
        }, [shown]);
        return shown ? (
          <Viewer
            items={FILES}
            index={0}
            onIndexChange={() => undefined}
            onClose={() => setShown(false)}
            onRate={() => undefined}
            onFlag={() => undefined}
            loadPicture={() => undefined}
          />
        ) : null;
      }
      render(<Grid />);
      press('Escape');
      await act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
      expect(document.activeElement).toBe(tile);
    } finally {
      opener.remove();
      tile.remove();
    }
  });
});

describe('Viewer accessibility', () => {
  it.each<[string, number]>([
    ['a picture', 1],
    ['a video', 2],
  ])('has no serious finding, showing %s', async (_what, index) => {
    open({ index, marks: { 'id-b.jpg': { rating: 2, flag: 'pick', prompt: 'a red fox' } } });
    expect(await blockingAxeFindings(document.body)).toEqual([]);
  });
});

describe('Viewer texts', () => {
  let saved: LanguageSnapshot;
  beforeEach(() => {
    saved = languageState.snapshot;
    languageState.store.set({ ...saved, languageMode: 'ru', effectiveLanguage: 'ru' });
  });
  afterEach(() => languageState.store.set(saved));

  it('shows no English in Russian', () => {
    open({ index: 1, marks: { 'id-b.jpg': { rating: 2, flag: 'reject', prompt: 'a red fox' } } });
    expect(latinTexts(dialog(), [...FILES.map((file) => file.filename), 'a red fox'])).toEqual([]);
    expect(screen.getByTestId('viewer-position').textContent).toBe('2 из 5 · 1600 × 900 пикс.');
  });
});
