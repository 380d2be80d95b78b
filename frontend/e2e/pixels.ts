// Checks on the pixels of a screenshot, so that a test taking one also asserts what it shows. The
// PNG is decoded by the browser itself (no image library in the tests).
import type { Page } from 'playwright-core';
import { expect } from 'vitest';

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A strip of the sidebar below its tabs and above its controls: plain ground in every theme. */
export const SIDEBAR_GROUND: Box = { x: 6, y: 330, width: 36, height: 200 };

/** The mean relative luminance (0 black … 1 white) of `box` in the PNG screenshot `png`. */
export async function luminance(page: Page, png: Buffer, box: Box): Promise<number> {
  return page.evaluate(
    async ({ data, box }) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      // A bitmap from a blob needs no image address, which the page's content policy might refuse.
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(box.width, box.height);
      const context = canvas.getContext('2d')!;
      context.drawImage(bitmap, -box.x, -box.y);
      const pixels = context.getImageData(0, 0, box.width, box.height).data;
      let sum = 0;
      for (let i = 0; i < pixels.length; i += 4) sum += 0.2126 * pixels[i] + 0.7152 * pixels[i + 1] + 0.0722 * pixels[i + 2];
      return sum / (pixels.length / 4) / 255;
    },
    { data: png.toString('base64'), box },
  );
}

/** The page is drawn in `theme`: the root's class says so, and the screenshot's ground is dark or light. */
export async function expectTheme(page: Page, png: Buffer, theme: 'light' | 'dark', box: Box = SIDEBAR_GROUND): Promise<void> {
  expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(theme === 'dark');
  const shade = await luminance(page, png, box);
  if (theme === 'dark') expect(shade, `luminance of a dark screen`).toBeLessThan(0.35);
  else expect(shade, `luminance of a light screen`).toBeGreaterThan(0.65);
}

/** Waits for running colour transitions (a theme switch fades) to end, so a screenshot shows the final colours. */
export async function untilStill(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((animation) => !(animation instanceof CSSTransition) || animation.playState !== 'running'),
  );
}
