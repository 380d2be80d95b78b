// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { languageState, type LanguageSnapshot } from '@/lib/i18n';
import type { MediaFile } from '@/features/media/types';
import type { FileMarks, Flag, Rating } from '@/features/viewer/marks';
import { blockingAxeFindings, latinTexts, layOut, mediaFile } from '@/features/viewer/testing';
import { fitView, transformOf } from '@/features/viewer/zoom';
import { Compare, DIVIDER_STEP, sharedFrame, type CompareLayout } from './Compare';

const BOX = { width: 400, height: 300 };
const A = mediaFile('a.png');
const B = mediaFile('b.png');
const C = mediaFile('c.png');

function open(items: MediaFile[], { layout, marks = {} }: { layout?: CompareLayout; marks?: Record<string, FileMarks> } = {}) {
  const calls = { rate: [] as Array<[string[], Rating]>, flag: [] as Array<[string[], Flag]>, close: [] as Array<string | null> };
  function Shown() {
    const [open, setOpen] = useState(true);
    return open ? (
      <Compare
        items={items}
        layout={layout}
        marks={(id) => marks[id]}
        onRate={(ids, rating) => calls.rate.push([ids, rating])}
        onFlag={(ids, flag) => calls.flag.push([ids, flag])}
        onClose={(id) => {
          calls.close.push(id);
          setOpen(false);
        }}
      />
    ) : null;
  }
  render(<Shown />);
  return calls;
}

const transforms = () => screen.getAllByTestId('picture-frame').map((frame) => frame.style.transform);
const stages = () => screen.getAllByTestId('compare-stage');
const panes = () => screen.getAllByTestId('compare-pane');
const press = (key: string, extra: Record<string, unknown> = {}) => fireEvent.keyDown(document.activeElement!, { key, ...extra });

let restoreLayout: () => void;
beforeEach(() => {
  restoreLayout = layOut(BOX.width, BOX.height);
});
afterEach(() => {
  cleanup();
  restoreLayout();
});

describe('Compare: one view for all pictures', () => {
  it('after a wheel on one picture and a drag on another, every picture shows the same transform', () => {
    open([A, B, C]);
    const fit = transformOf(fitView({ width: 1600, height: 900 }, BOX));
    expect(transforms()).toEqual([fit, fit, fit]);
    fireEvent.wheel(stages()[1], { deltaY: -600, deltaMode: 0, clientX: 120, clientY: 90 });
    const zoomed = transforms();
    expect(zoomed[0]).not.toBe(fit);
    expect(new Set(zoomed).size).toBe(1);
    fireEvent.pointerDown(stages()[2], { button: 0, pointerId: 7, clientX: 200, clientY: 150 });
    fireEvent.pointerMove(stages()[2], { pointerId: 7, clientX: 170, clientY: 140 });
    fireEvent.pointerUp(stages()[2], { pointerId: 7, clientX: 170, clientY: 140 });
    const panned = transforms();
    expect(panned[0]).not.toBe(zoomed[0]);
    expect(new Set(panned).size).toBe(1);
  });

  it('1:1, Fit and the zoom keys apply to all', () => {
    open([A, B]);
    fireEvent.click(screen.getByTestId('compare-actual-size'));
    expect(transforms()).toEqual(['translate(-600px, -300px) scale(1)', 'translate(-600px, -300px) scale(1)']);
    fireEvent.click(screen.getByTestId('compare-fit'));
    const fit = transformOf(fitView({ width: 1600, height: 900 }, BOX));
    expect(transforms()).toEqual([fit, fit]);
    press('+');
    expect(transforms()[0]).not.toBe(fit);
    expect(transforms()[1]).toBe(transforms()[0]);
    press('f', { code: 'KeyF' });
    expect(transforms()).toEqual([fit, fit]);
  });

  it('the wheel over a caption zooms nothing', () => {
    open([A, B]);
    const before = transforms();
    fireEvent.wheel(screen.getAllByTestId('compare-caption')[0], { deltaY: -600, deltaMode: 0 });
    expect(transforms()).toEqual(before);
  });

  it.each<[string, MediaFile[], Record<string, { width: number; height: number }>, { width: number; height: number }]>([
    ['one size for all', [A, B], {}, { width: 1600, height: 900 }],
    ['the widest and the highest', [mediaFile('w.png', { width: 2000, height: 500 }), mediaFile('h.png', { width: 800, height: 1200 })], {}, { width: 2000, height: 1200 }],
    ['a size learnt on loading', [mediaFile('n.png', { width: 0, height: 0 }), A], { 'id-n.png': { width: 1800, height: 700 } }, { width: 1800, height: 900 }],
    ['nothing known yet', [mediaFile('n.png', { width: 0, height: 0 })], {}, { width: 0, height: 0 }],
  ])('the shared frame: %s', (_what, items, natural, expected) => {
    expect(sharedFrame(items, natural)).toEqual(expected);
  });
});

describe('Compare: marks', () => {
  it.each<[string, (target: { panes: HTMLElement[]; captions: HTMLElement[] }) => void, string]>([
    ['the first picture is active at the start', () => undefined, 'id-a.png'],
    ['the picture under the pointer', ({ panes }) => fireEvent.pointerMove(panes[2]), 'id-c.png'],
    ['the focused picture', ({ captions }) => captions[1].focus(), 'id-b.png'],
    [
      'the later of pointer and focus',
      ({ panes, captions }) => {
        captions[1].focus();
        fireEvent.pointerMove(panes[2]);
      },
      'id-c.png',
    ],
  ])('keys mark %s', (_what, point, id) => {
    const calls = open([A, B, C]);
    act(() => point({ panes: panes(), captions: screen.getAllByTestId('compare-caption') }));
    press('4');
    press('x', { code: 'KeyX' });
    expect(calls.rate).toEqual([[[id], 4]]);
    expect(calls.flag).toEqual([[[id], 'reject']]);
    expect(panes().find((pane) => pane.dataset.active)?.textContent).toContain(id.slice(3));
  });

  it('shows each picture its name, stars and prompt; a star click rates that picture', () => {
    const calls = open([A, B], { marks: { 'id-b.png': { rating: 2, flag: 'pick', prompt: 'a blue door' } } });
    const captions = screen.getAllByTestId('compare-caption');
    expect(captions.map((caption) => within(caption).getByTestId('marks-rating').dataset.rating)).toEqual(['0', '2']);
    expect(within(captions[1]).getByTestId('compare-prompt').textContent).toBe('a blue door');
    expect(within(captions[0]).queryByTestId('compare-prompt')).toBeNull();
    fireEvent.click(within(captions[1]).getByRole('button', { name: 'Rate 5 stars' }));
    expect(calls.rate).toEqual([[['id-b.png'], 5]]);
  });

  it('gives the focus back where it was on close', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    try {
      open([A, B]);
      expect(screen.getByTestId('compare').contains(document.activeElement)).toBe(true);
      press('Escape');
      await act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
      expect(document.activeElement).toBe(opener);
    } finally {
      opener.remove();
    }
  });

  it('a video is shown in a player in its pane', () => {
    open([A, mediaFile('clip.mp4')]);
    expect(screen.getAllByTestId('picture-frame')).toHaveLength(1);
    expect((within(panes()[1]).getByTestId('compare-video') as HTMLVideoElement).controls).toBe(true);
    // The slider needs two pictures.
    expect(screen.queryByTestId('compare-slider')).toBeNull();
  });

  it('Escape closes and names the active picture', () => {
    const calls = open([A, B, C]);
    fireEvent.pointerMove(panes()[1]);
    press('Escape');
    expect(calls.close).toEqual(['id-b.png']);
    expect(screen.queryByTestId('compare')).toBeNull();
  });
});

describe('Compare: slider', () => {
  it('two pictures switch between side by side and a slider', () => {
    open([A, B]);
    expect(stages()).toHaveLength(2);
    expect(screen.queryByRole('slider')).toBeNull();
    fireEvent.click(screen.getByTestId('compare-slider'));
    expect(screen.getByTestId('compare').dataset.layout).toBe('slider');
    // One box, both pictures in it, the second revealed right of the divider.
    expect(stages()).toHaveLength(1);
    expect(within(stages()[0]).getAllByTestId('picture-frame')).toHaveLength(2);
    const layers = screen.getAllByTestId('compare-layer');
    expect(layers[1].style.clipPath).toBe('inset(0 0 0 50.00%)');
    expect(screen.getByRole('slider').getAttribute('aria-valuenow')).toBe('50');
    fireEvent.click(screen.getByTestId('compare-side'));
    expect(stages()).toHaveLength(2);
  });

  it('the divider moves with the arrow keys and by dragging, and picks the active side', () => {
    const calls = open([A, B], { layout: 'slider' });
    const divider = screen.getByRole('slider');
    divider.focus();
    press('ArrowRight');
    expect(screen.getAllByTestId('compare-layer')[1].style.clipPath).toBe(`inset(0 0 0 ${((0.5 + DIVIDER_STEP) * 100).toFixed(2)}%)`);
    fireEvent.pointerDown(divider, { button: 0, pointerId: 3, clientX: 220 });
    fireEvent.pointerMove(divider, { pointerId: 3, clientX: 100 });
    fireEvent.pointerUp(divider, { pointerId: 3, clientX: 100 });
    expect(divider.getAttribute('aria-valuenow')).toBe('25');
    // Left of the divider is the first picture, right of it the second.
    fireEvent.pointerMove(stages()[0], { pointerId: 1, clientX: 50 });
    press('1');
    fireEvent.pointerMove(stages()[0], { pointerId: 1, clientX: 300 });
    press('2');
    expect(calls.rate).toEqual([
      [['id-a.png'], 1],
      [['id-b.png'], 2],
    ]);
  });

  it('is not offered for three pictures', () => {
    open([A, B, C], { layout: 'slider' });
    expect(screen.queryByTestId('compare-slider')).toBeNull();
    expect(stages()).toHaveLength(3);
  });
});

describe('Compare accessibility', () => {
  it.each<CompareLayout>(['side', 'slider'])('has no serious finding (%s)', async (layout) => {
    open([A, B], { layout, marks: { 'id-a.png': { rating: 1, flag: 'reject', prompt: 'a blue door' } } });
    expect(await blockingAxeFindings(document.body)).toEqual([]);
  });
});

describe('Compare texts', () => {
  let saved: LanguageSnapshot;
  beforeEach(() => {
    saved = languageState.snapshot;
    languageState.store.set({ ...saved, languageMode: 'ru', effectiveLanguage: 'ru' });
  });
  afterEach(() => languageState.store.set(saved));

  it.each<CompareLayout>(['side', 'slider'])('shows no English in Russian (%s)', (layout) => {
    open([A, B], { layout, marks: { 'id-a.png': { rating: 1, flag: 'reject', prompt: 'a blue door' } } });
    expect(latinTexts(screen.getByTestId('compare'), ['a.png', 'b.png', 'a blue door'])).toEqual([]);
  });
});
