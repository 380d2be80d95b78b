// The main screen at work: a finished generation job beside a filled grid, and the transform form
// with a source picture, in both themes and both languages. Each screenshot is checked for what it
// shows (theme by its pixels, texts in the language, pictures loaded), then kept in e2e/screenshots/
// (not in the repository) for a look by eye.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { frontendDir, startStack, type Stack } from './harness';
import { expectTheme, untilStill } from './pixels';

const TEXTS = {
  EN: { lang: 'en', generate: 'Generate 1 image', summary: 'Completed: 1 successful, 0 failed', transform: 'Transform 1 image', useAsSource: 'Use as Source' },
  RU: { lang: 'ru', generate: 'Создать 1 изображение', summary: 'Завершено: успешно 1, с ошибкой 0', transform: 'Преобразовать 1 изображение', useAsSource: 'Сделать исходным' },
};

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

    const loaded = (images: ReturnType<Page['getByTestId']>) =>
      images.evaluateAll((imgs) => imgs.length > 0 && imgs.every((i) => (i as HTMLImageElement).naturalWidth > 0));
    const transformer = page.getByTestId('form-google_transform');
    for (const theme of ['light', 'dark'] as const) {
      for (const language of ['EN', 'RU'] as const) {
        const texts = TEXTS[language];
        for (let i = 0; i < 3 && (await page.getByTestId('theme-toggle').getAttribute('data-theme-mode')) !== theme; i++)
          await page.getByTestId('theme-toggle').click();
        if ((await page.getByTestId('language-toggle').innerText()) !== language) await page.getByTestId('language-toggle').click();
        await expect.poll(() => page.getByTestId('language-toggle').innerText()).toBe(language);
        await page.getByTestId('tab-google_generator').click();
        await page.mouse.move(640, 790);
        await untilStill(page);
        const generatorShot = await page.screenshot({ path: join(SHOTS, `generator-${theme}-${language.toLowerCase()}.png`) });
        await expectTheme(page, generatorShot, theme);
        expect(await page.evaluate(() => document.documentElement.lang)).toBe(texts.lang);
        expect(await generator.isVisible()).toBe(true);
        expect(await transformer.isVisible()).toBe(false);
        expect(await generator.getByTestId('generate-button').textContent()).toBe(texts.generate);
        expect(await generator.getByTestId('job-progress').innerText()).toContain(texts.summary);
        expect(await loaded(page.getByTestId('media-thumbnail'))).toBe(true);

        await page.getByTestId('media-tile').first().hover();
        await page.getByTestId('media-tile').first().getByRole('button', { name: texts.useAsSource }).click();
        await transformer.getByTestId('source-preview').waitFor();
        await page.mouse.move(640, 790);
        await untilStill(page);
        const transformShot = await page.screenshot({ path: join(SHOTS, `transform-${theme}-${language.toLowerCase()}.png`) });
        await expectTheme(page, transformShot, theme);
        expect(await page.getByTestId('tab-google_transform').getAttribute('aria-selected')).toBe('true');
        expect(await transformer.isVisible()).toBe(true);
        expect(await loaded(transformer.getByTestId('source-preview').locator('img'))).toBe(true);
        expect(await transformer.getByTestId('transform-button').textContent()).toBe(texts.transform);
      }
    }
  }, 300_000);
});
