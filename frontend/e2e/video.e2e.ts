// The video forms in a browser against `pictavo --serve` and the stand-in: a text-only video that
// lands in the grid and plays on hover, the three-image limit of the references mode, a batch of
// dropped images with two videos each, a service error shown in Russian, and a failure in one form
// that the other form neither shows nor resends. Screenshots of both tabs in both themes, checked for
// what they show, land in e2e/screenshots/ (not kept in the repository).
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { FileChooser, Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { forwardPageErrors, frontendDir, type Stack, startStack, stopStackAfterSuite } from './harness';
import { expectTheme, untilStill } from './pixels';

const JOB_LIMIT_MS = 90_000;
const SHOTS = join(frontendDir, 'e2e', 'screenshots');
const VIDEO_STARTS = 'POST /api/v2/videos';
// The stand-in answers the first status request with the outcome, so no poll waits 3 seconds.
const QUICK = '[polls:0]';

interface StandinStats {
  requests: Record<string, number>;
}

interface Picture {
  name: string;
  mimeType: string;
  buffer: Buffer;
}

describe('the video forms in a browser', () => {
  let stack: Stack;
  let page: Page;
  const videoPosts: unknown[][] = [];

  const stats = async (): Promise<StandinStats> => (await fetch(`${stack.standin.url}/_standin/stats`)).json() as Promise<StandinStats>;
  const videoStarts = async () => (await stats()).requests[VIDEO_STARTS] ?? 0;
  const resetStandin = () => fetch(`${stack.standin.url}/_standin/reset`, { method: 'POST' });
  const video = () => page.getByTestId('form-google_video');
  const batch = () => page.getByTestId('form-batch_video');
  const summary = (scope: Locator) => scope.getByTestId('job-summary');

  async function openTab(tab: 'google_video' | 'batch_video') {
    await page.getByTestId(`tab-${tab}`).click();
    await page.getByTestId(`form-${tab}`).waitFor();
  }

  async function setNumber(scope: Locator, label: string, value: number) {
    const field = scope.getByLabel(label, { exact: true });
    await field.fill(String(value));
    await field.press('Enter');
  }

  async function chooseFiles(button: Locator, files: Parameters<FileChooser['setFiles']>[0]) {
    const chooser = page.waitForEvent('filechooser');
    await button.click();
    await (await chooser).setFiles(files);
  }

  /** A small PNG with a gradient and a number, drawn by the browser. */
  async function picture(index: number): Promise<Picture> {
    const dataUri = await page.evaluate((n) => {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 180;
      const context = canvas.getContext('2d')!;
      const gradient = context.createLinearGradient(0, 0, 320, 180);
      gradient.addColorStop(0, `hsl(${(n * 67) % 360} 70% 55%)`);
      gradient.addColorStop(1, `hsl(${(n * 67 + 120) % 360} 70% 35%)`);
      context.fillStyle = gradient;
      context.fillRect(0, 0, 320, 180);
      context.fillStyle = 'white';
      context.font = 'bold 72px sans-serif';
      context.textAlign = 'center';
      context.textBaseline = 'middle';
      context.fillText(String(n), 160, 90);
      return canvas.toDataURL('image/png');
    }, index);
    return { name: `frame-${index}.png`, mimeType: 'image/png', buffer: Buffer.from(dataUri.split(',')[1], 'base64') };
  }

  /** Drops desktop files on `target` the way the browser delivers them. */
  async function dropFiles(target: Locator, files: Picture[]) {
    const payload = files.map((f) => ({ name: f.name, type: f.mimeType, base64: f.buffer.toString('base64') }));
    await target.evaluate((element, items) => {
      const transfer = new DataTransfer();
      for (const item of items) {
        const bytes = Uint8Array.from(atob(item.base64), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], item.name, { type: item.type }));
      }
      for (const type of ['dragenter', 'dragover', 'drop']) {
        element.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    }, payload);
  }

  async function setLanguage(language: 'EN' | 'RU') {
    const toggle = page.getByTestId('language-toggle');
    if ((await toggle.innerText()) !== language) await toggle.click();
    await expect.poll(() => toggle.innerText()).toBe(language);
  }

  async function setTheme(theme: 'light' | 'dark') {
    const toggle = page.getByTestId('theme-toggle');
    for (let i = 0; i < 3 && (await toggle.getAttribute('data-theme-mode')) !== theme; i++) await toggle.click();
    expect(await toggle.getAttribute('data-theme-mode')).toBe(theme);
  }

  beforeAll(async () => {
    stack = await startStack();
    await mkdir(SHOTS, { recursive: true });
    page = await stack.browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    forwardPageErrors(page);
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/generate-videos' && request.method() === 'POST') videoPosts.push(request.postDataJSON() as unknown[]);
    });
    await page.goto(stack.app.pageUrl);
    await page.getByTestId('main-screen').waitFor();
  }, 120_000);

  stopStackAfterSuite(() => stack);

  it('makes a text-only video that shows in the grid with a poster and plays on hover', async () => {
    await resetStandin();
    await openTab('google_video');
    await video().getByTestId('prompt-text').fill(`a calm sea at dawn ${QUICK}`);
    const button = video().getByTestId('generate-video-button');
    await expect.poll(() => button.textContent()).toBe('Generate 1 video');
    await button.click();

    await expect.poll(() => summary(video()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 0 failed');
    // The form announces its own job; the batch form, which did not send it, shows nothing of it.
    await page.getByText(/^Generation completed! 1\/1 successful/).waitFor();
    expect(await summary(batch()).count()).toBe(0);
    expect(await videoStarts()).toBe(1);
    const [tasks] = videoPosts.splice(0);
    expect(tasks).toMatchObject([
      { provider: 'google_fx', operation_type: 'generate_video_from_prompt', video_from_prompt_params: { aspect_ratio: 'VIDEO_ASPECT_RATIO_LANDSCAPE' } },
    ]);

    const tile = page.getByTestId('media-tile').filter({ has: page.getByTestId('media-extension').getByText('MP4', { exact: true }) });
    await expect.poll(() => tile.getAttribute('data-load-state'), { timeout: 30_000 }).toBe('loaded');
    const poster = tile.locator('img[src^="data:image/jpeg"]');
    await expect.poll(() => poster.evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);

    await tile.hover();
    const player = tile.locator('video');
    await expect.poll(() => player.evaluate((v) => (v as HTMLVideoElement).paused), { timeout: 15_000 }).toBe(false);
    await expect.poll(() => player.evaluate((v) => (v as HTMLVideoElement).currentTime), { timeout: 15_000 }).toBeGreaterThan(0);
    await page.mouse.move(5, 5);
    await expect.poll(() => player.evaluate((v) => (v as HTMLVideoElement).paused)).toBe(true);
  });

  it('takes three of four images picked for references and warns', async () => {
    await openTab('google_video');
    await video().getByRole('radio', { name: 'References' }).click();
    const pictures = await Promise.all([1, 2, 3, 4].map(picture));
    await chooseFiles(video().getByTestId('reference-add'), pictures);
    await page.getByText('Only 3 of 4 images added (max 3 total)').waitFor();
    await expect.poll(() => video().getByTestId('reference-image').count()).toBe(3);
    expect(await video().getByTestId('reference-count').textContent()).toBe('3/3 images selected. Click + or drag and drop images.');
    expect(await video().getByTestId('reference-add').count()).toBe(0);
    // The ratio row stands at landscape and cannot be changed in this mode.
    expect(await video().getByRole('radio', { name: 'Portrait' }).isDisabled()).toBe(true);

    await video().getByTestId('reference-image-remove').first().click();
    await expect.poll(() => video().getByTestId('reference-image').count()).toBe(2);
  });

  it('takes grid images as start and end frames and stays on the video tab', async () => {
    await page.getByTestId('tab-google_generator').click();
    const generator = page.getByTestId('form-google_generator');
    await generator.getByTestId('prompt-text').fill('a red kite [size:32x16]');
    await generator.getByTestId('generate-button').click();
    await expect.poll(() => summary(generator).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 0 failed');

    await openTab('google_video');
    await video().getByRole('radio', { name: 'Start/End' }).click();
    await video().getByTestId('start-end-drop-zone').waitFor();
    const tile = page.getByTestId('media-tile').filter({ has: page.getByTestId('media-extension').getByText('PNG', { exact: true }) });
    for (const frame of ['start-frame-image', 'end-frame-image']) {
      await tile.hover();
      await tile.getByRole('button', { name: 'Use as Source' }).click();
      await video().getByTestId(frame).waitFor();
    }
    expect(await page.getByTestId('tab-google_video').getAttribute('aria-selected')).toBe('true');
    const sources = video().locator('[data-testid$="-frame-image"] img');
    expect(await sources.evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).src.slice(0, 15)))).toEqual(['data:image/png;', 'data:image/png;']);
  });

  it('animates three dropped images twice each: six tasks and a toast of 6', async () => {
    await resetStandin();
    await openTab('google_video');
    await setNumber(video(), 'Videos per prompt', 3);
    await openTab('batch_video');
    const pictures = await Promise.all([5, 6, 7].map(picture));
    await dropFiles(batch().getByTestId('batch-drop-zone'), pictures);
    await expect.poll(() => batch().getByTestId('batch-image').count()).toBe(3);
    // Dropped images are listed by their temporary copies, shown from the localhost API.
    await expect
      .poll(() => batch().getByTestId('batch-image').locator('img').evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).naturalWidth)))
      .toEqual([320, 320, 320]);

    await batch().getByTestId('batch-prompt').fill(`waves roll in ${QUICK}`);
    await setNumber(batch(), 'Videos Per Image', 2);
    const button = batch().getByTestId('generate-batch-button');
    await expect.poll(() => button.textContent()).toBe('Generate 6 videos');
    await button.click();
    await page.getByText('Generation started for 6 images').waitFor();

    const [tasks] = videoPosts.splice(0) as Array<Array<{ client_settings: { filename_prefix: string; task_index: number }; video_from_ingredients_params: { reference_images: string[] } }>>;
    expect(tasks.map((t) => t.client_settings.task_index)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(tasks.map((t) => t.client_settings.filename_prefix.split('_').slice(0, 3).join('_'))).toEqual(['2_1_1', '2_1_2', '2_2_1', '2_2_2', '2_3_1', '2_3_2']);
    expect(tasks.every((t) => /dropped_image_/.test(t.video_from_ingredients_params.reference_images[0]))).toBe(true);

    await expect.poll(() => summary(batch()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 6 successful, 0 failed');
    expect(await videoStarts()).toBe(6);
    // The batch stored one video per prompt, which the video form shows when entered again.
    await openTab('google_video');
    await expect.poll(() => video().getByLabel('Videos per prompt', { exact: true }).inputValue()).toBe('1');
  });

  /** A screenshot of the page as it is now, checked to be drawn in `theme`. */
  async function shoot(name: string, theme: 'light' | 'dark') {
    await untilStill(page);
    await expectTheme(page, await page.screenshot({ path: join(SHOTS, `${name}-${theme}-en.png`) }), theme);
  }

  const checked = (name: string) => video().getByRole('radio', { name }).getAttribute('aria-checked');

  it('looks right in both themes', async () => {
    await setLanguage('EN');
    await openTab('google_video');
    await video().getByTestId('prompt-text').fill('a lighthouse beam sweeping over a stormy sea');
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(theme);
      await openTab('google_video');
      await video().getByRole('radio', { name: 'References' }).click();
      await page.mouse.move(5, 400);
      await shoot('video-references', theme);
      expect(await checked('References')).toBe('true');
      expect(await video().getByTestId('reference-drop-zone').isVisible()).toBe(true);
      expect(await video().getByTestId('reference-count').textContent()).toMatch(/^[0-3]\/3 images selected\. Click \+ or drag and drop images\.$/);
      await video().getByRole('radio', { name: 'Start/End' }).click();
      await shoot('video-start-end', theme);
      expect(await checked('Start/End')).toBe('true');
      expect(await video().getByTestId('reference-drop-zone').count()).toBe(0);
      expect(await video().getByTestId('start-frame-image').isVisible()).toBe(true);
      expect(await video().getByTestId('generate-video-button').textContent()).toBe('Generate 1 video');
      await openTab('batch_video');
      await shoot('batch-video', theme);
      expect(await video().isVisible()).toBe(false);
      expect(await batch().getByTestId('batch-image').count()).toBeGreaterThan(0);
      expect(await batch().getByTestId('generate-batch-button').textContent()).toMatch(/^Generate \d+ videos?$/);
    }
    // The empty boxes, once the pictures are gone.
    await openTab('google_video');
    for (const frame of ['start-frame-image', 'end-frame-image']) await video().getByTestId(`${frame}-remove`).click();
    await video().getByTestId('start-end-drop-zone').waitFor();
    await openTab('batch_video');
    await batch().getByTestId('batch-clear').click();
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(theme);
      await openTab('google_video');
      await shoot('video-start-end-empty', theme);
      expect(await video().getByTestId('start-end-drop-zone').innerText()).toContain('Drop images for start and end frames');
      await openTab('batch_video');
      await shoot('batch-video-empty', theme);
      expect(await batch().getByTestId('batch-image').count()).toBe(0);
      expect(await batch().innerText()).toContain('Click + or drag and drop images to get started');
    }
    await setTheme('light');
  }, 120_000);

  it('shows a service error in Russian when the language is Russian', async () => {
    await resetStandin();
    await setLanguage('RU');
    await openTab('google_video');
    await video().getByRole('radio', { name: 'Только текст' }).click();
    await video().getByTestId('prompt-text').fill(`a forbidden scene [video-error] ${QUICK}`);
    await video().getByTestId('generate-video-button').click();
    await page.getByText('Ошибка генерации: Генерация заблокирована фильтрами безопасности').waitFor({ timeout: JOB_LIMIT_MS });
    await video().getByTestId('job-failed-toggle').click();
    expect(await video().getByTestId('job-failed-list').textContent()).toContain('Генерация заблокирована фильтрами безопасности');
    expect(await page.getByText('Generation blocked by safety filters').count()).toBe(0);
    await setLanguage('EN');
  });

  it("a failure in one form is retried by that form alone, and the other form resends nothing of it", async () => {
    await resetStandin();
    videoPosts.length = 0;
    const sentPrompts = () =>
      videoPosts.map((tasks) =>
        (tasks as Array<{ video_from_prompt_params?: { prompt: string }; video_from_ingredients_params?: { prompt: string } }>).map(
          (task) => (task.video_from_prompt_params ?? task.video_from_ingredients_params)?.prompt,
        ),
      );

    // The batch form runs a job of its own first, so that it holds task records of its own.
    await openTab('batch_video');
    await dropFiles(batch().getByTestId('batch-drop-zone'), [await picture(8)]);
    await expect.poll(() => batch().getByTestId('batch-image').count()).toBe(1);
    await batch().getByTestId('batch-prompt').fill(`leaves fall ${QUICK}`);
    await setNumber(batch(), 'Videos Per Image', 1);
    await batch().getByTestId('generate-batch-button').click();
    await expect.poll(() => summary(batch()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 0 failed');

    // Then the video form's job fails.
    await openTab('google_video');
    await video().getByRole('radio', { name: 'Text only' }).click();
    await video().getByTestId('prompt-text').fill(`a storm at sea [video-error] ${QUICK}`);
    await video().getByTestId('generate-video-button').click();
    await expect.poll(() => summary(video()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 0 successful, 1 failed');

    // The batch form still shows its own job, and has nothing to retry.
    await openTab('batch_video');
    expect(await summary(batch()).textContent()).toBe('Completed: 1 successful, 0 failed');
    expect(await batch().getByTestId('job-retry').count()).toBe(0);

    // The video form resends its own task, and only that.
    await openTab('google_video');
    await video().getByTestId('prompt-text').fill(`a storm at sea ${QUICK}`);
    await video().getByTestId('job-retry').click();
    await expect.poll(() => summary(video()).textContent(), { timeout: JOB_LIMIT_MS }).toBe('Completed: 1 successful, 0 failed');
    expect(sentPrompts()).toEqual([[`leaves fall ${QUICK}`], [`a storm at sea [video-error] ${QUICK}`], [`a storm at sea ${QUICK}`]]);
    expect(await videoStarts()).toBe(3);
    await openTab('batch_video');
    expect(await summary(batch()).textContent()).toBe('Completed: 1 successful, 0 failed');
    await batch().getByTestId('batch-clear').click();
  });
});
