// The main screen at work, for a look by eye: a finished generation job beside a filled grid, and the
// transform form with a source picture, in both themes and both languages. Screenshots land in
// e2e/screenshots/ (not kept in the repository).
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { frontendDir, startStack, type Stack } from './harness';

const SHOTS = join(frontendDir, 'e2e', 'screenshots');

describe('the main screen at work', () => {
  let stack: Stack;
  let page: Page;

  beforeAll(async () => {
    stack = await startStack();
    await mkdir(SHOTS, { recursive: true });
    page = await stack.browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.clock.setFixedTime(new Date('2026-06-15T12:00:00'));
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('main-screen').waitFor();
  }, 120_000);

  afterAll(async () => {
    await stack?.stop();
  });

  it('generates a batch and shows it in every theme and language', async () => {
    const generator = page.getByTestId('form-google_generator');
    await generator.getByTestId('prompt-text').fill('a lighthouse on a cliff at dusk');
    await generator.getByTestId('generate-button').click();
    await expect.poll(() => generator.getByTestId('job-progress').getAttribute('data-status'), { timeout: 60_000 }).toBe('completed');
    await expect.poll(() => page.getByTestId('media-tile').count(), { timeout: 30_000 }).toBeGreaterThan(0);
    await expect
      .poll(() => page.getByTestId('media-thumbnail').evaluateAll((imgs) => imgs.every((i) => (i as HTMLImageElement).naturalWidth > 0)))
      .toBe(true);

    for (const theme of ['light', 'dark'] as const) {
      for (const language of ['EN', 'RU'] as const) {
        for (let i = 0; i < 3 && (await page.getByTestId('theme-toggle').getAttribute('data-theme-mode')) !== theme; i++)
          await page.getByTestId('theme-toggle').click();
        if ((await page.getByTestId('language-toggle').innerText()) !== language) await page.getByTestId('language-toggle').click();
        await expect.poll(() => page.getByTestId('language-toggle').innerText()).toBe(language);
        await page.getByTestId('tab-google_generator').click();
        await page.screenshot({ path: join(SHOTS, `generator-${theme}-${language.toLowerCase()}.png`) });
        await page.getByTestId('media-tile').first().hover();
        const useAsSource = language === 'EN' ? 'Use as Source' : 'Сделать исходным';
        await page.getByTestId('media-tile').first().getByRole('button', { name: useAsSource }).click();
        await page.getByTestId('form-google_transform').getByTestId('source-preview').waitFor();
        await page.screenshot({ path: join(SHOTS, `transform-${theme}-${language.toLowerCase()}.png`) });
      }
    }
    expect(await page.getByTestId('media-tile').count()).toBeGreaterThan(0);
  }, 300_000);
});
