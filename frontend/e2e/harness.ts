// Starts the real programs for the browser suites: the stand-in for the remote services, the
// application headless (`pictavo --serve`) in a throw-away working folder, and Debian's Chromium.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach } from 'vitest';

export const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const STANDIN_KEY = 'standin-key';
export const TOKEN_HEADER = 'X-Pictavo-Token';
const CHROMIUM = process.env.PICTAVO_CHROMIUM ?? '/usr/bin/chromium';
// Bounds for waits on the programs; generous for a loaded two-core machine.
const START_LIMIT_MS = 30_000;
const STOP_LIMIT_MS = 15_000;
// Only the end of a long log is worth printing.
const KEPT_LOG_CHARS = 200_000;

export function buildDir(): string {
  return process.env.PICTAVO_BUILD_DIR
    ? resolve(process.env.PICTAVO_BUILD_DIR)
    : resolve(frontendDir, '..', 'build');
}

/** The version the build carries, as written in the top-level CMake project line. */
export async function projectVersion(): Promise<string> {
  const cmake = await readFile(resolve(frontendDir, '..', 'CMakeLists.txt'), 'utf8');
  const match = /project\(\s*pictavo\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake);
  if (!match) throw new Error('no project version in CMakeLists.txt');
  return match[1];
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** A started program: its stdout lines, its stderr kept for failure reports, and its exit. */
export class Program {
  readonly lines: string[] = [];
  private log = '';
  private readonly exit: Promise<Exit>;
  private exited: Exit | null = null;
  private lineWaiters: Array<() => void> = [];

  private constructor(
    readonly name: string,
    private readonly child: ChildProcess,
  ) {
    createInterface({ input: child.stdout! }).on('line', (line) => {
      this.lines.push(line);
      this.keep(`[stdout] ${line}\n`);
      this.wake();
    });
    child.stderr!.on('data', (chunk: Buffer) => this.keep(chunk.toString('utf8')));
    this.exit = new Promise((resolveExit) => {
      child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        this.wake();
        resolveExit(this.exited);
      });
      child.on('error', (error) => {
        this.keep(`[spawn] ${error.message}\n`);
        this.exited = { code: null, signal: null };
        this.wake();
        resolveExit(this.exited);
      });
    });
  }

  static start(name: string, file: string, args: string[], options: { cwd?: string; env?: NodeJS.ProcessEnv } = {}) {
    const child = spawn(file, args, { cwd: options.cwd, env: options.env, stdio: ['ignore', 'pipe', 'pipe'] });
    return new Program(name, child);
  }

  /** What the program printed, stdout lines marked, stderr as it came. */
  output(): string {
    return this.log;
  }

  /** The first stdout line matching `pattern`; fails if the program ends or stays silent too long. */
  async waitForLine(pattern: RegExp, limitMs = START_LIMIT_MS): Promise<string> {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const line = this.lines.find((l) => pattern.test(l));
      if (line !== undefined) return line;
      if (this.exited) throw this.failure(`ended (${exitText(this.exited)}) before printing a line matching ${pattern}`);
      const left = deadline - Date.now();
      if (left <= 0) throw this.failure(`printed no line matching ${pattern} within ${limitMs} ms`);
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, left);
        this.lineWaiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  /** Ends the program at once with SIGKILL, as a crash or a power cut would. */
  async kill(): Promise<Exit> {
    if (!this.exited) this.child.kill('SIGKILL');
    return this.exit;
  }

  /** Ends the program with SIGTERM (SIGKILL if it lingers) and tells how it ended. */
  async stop(): Promise<Exit> {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_LIMIT_MS);
      await this.exit;
      clearTimeout(timer);
    }
    return this.exit;
  }

  private failure(what: string): Error {
    return new Error(`${this.name} ${what}; its output:\n${this.log}`);
  }

  private keep(text: string): void {
    this.log += text;
    if (this.log.length > KEPT_LOG_CHARS) this.log = this.log.slice(-KEPT_LOG_CHARS);
  }

  private wake(): void {
    const waiters = this.lineWaiters;
    this.lineWaiters = [];
    for (const waiter of waiters) waiter();
  }
}

function exitText(exit: Exit): string {
  return exit.signal ? `signal ${exit.signal}` : `exit code ${exit.code}`;
}

export interface Standin {
  program: Program;
  /** Base URL, e.g. http://127.0.0.1:41234 */
  url: string;
}

export async function startStandin(): Promise<Standin> {
  const program = Program.start('pictavo-standin', join(buildDir(), 'pictavo-standin'), [], {
    env: { ...process.env, PICTAVO_STANDIN_KEY: STANDIN_KEY },
  });
  try {
    const url = await program.waitForLine(/^http:\/\/127\.0\.0\.1:\d+$/);
    return { program, url };
  } catch (error) {
    await program.stop();
    throw error;
  }
}

export interface App {
  program: Program;
  /** The page address as printed: http://127.0.0.1:PORT/?token=... */
  pageUrl: string;
  /** http://127.0.0.1:PORT */
  origin: string;
  token: string;
  workDir: string;
  outputDir: string;
  /** The user's data folder ($XDG_DATA_HOME); the freedesktop trash is its Trash folder. */
  dataDir: string;
  /** Removes the working folder; call after stopping. */
  cleanUp(): Promise<void>;
}

const PAGE_URL_LINE = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/;

/**
 * Starts `pictavo --serve` in a fresh working folder whose settings file names the stand-in's key
 * (none when `apiKey` is null, as on a first run) and an output folder inside it; every remote
 * service points at the stand-in, and home, settings, data (with its trash) and temporary folders
 * stay inside the working folder.
 */
export async function startApp(standinUrl: string, extraConfig = '', apiKey: string | null = STANDIN_KEY): Promise<App> {
  const workDir = await mkdtemp(join(tmpdir(), 'pictavo-e2e-'));
  const { outputDir, home, configHome, tempDir, dataDir } = appDirs(workDir);
  await Promise.all([outputDir, home, configHome, tempDir, dataDir].map((dir) => mkdir(dir, { recursive: true })));
  // JSON strings are valid YAML scalars, so odd characters in the path need no further care.
  const key = apiKey === null ? '' : `api_key: ${apiKey}\n`;
  const config = `${key}output_directory: ${JSON.stringify(outputDir)}\n${extraConfig}`;
  await writeFile(join(workDir, 'pictavo.config'), config);
  return launchApp(workDir, standinUrl);
}

/**
 * Starts `pictavo --serve` again in the working folder of `app`, which must have ended: the same
 * settings, output folder and job journal, as after a restart of the program.
 */
export function restartApp(app: App, standinUrl: string): Promise<App> {
  return launchApp(app.workDir, standinUrl);
}

function appDirs(workDir: string) {
  return {
    outputDir: join(workDir, 'output'),
    home: join(workDir, 'home'),
    configHome: join(workDir, 'config'),
    tempDir: join(workDir, 'tmp'),
    dataDir: join(workDir, 'data'),
  };
}

async function launchApp(workDir: string, standinUrl: string): Promise<App> {
  const { outputDir, home, configHome, tempDir, dataDir } = appDirs(workDir);
  const program = Program.start('pictavo', join(buildDir(), 'pictavo'), ['--serve'], {
    cwd: workDir,
    env: {
      ...process.env,
      PICTAVO_API_URL: standinUrl,
      PICTAVO_STORAGE_URL: standinUrl,
      PICTAVO_UPDATE_URL: standinUrl,
      PICTAVO_OPENAI_URL: standinUrl,
      PICTAVO_GEMINI_URL: standinUrl,
      PICTAVO_OPENROUTER_URL: `${standinUrl}/openrouter`,
      HOME: home,
      XDG_CONFIG_HOME: configHome,
      // Deleted media go to the trash of this folder, never the user's own.
      XDG_DATA_HOME: dataDir,
      TMPDIR: tempDir,
    },
  });
  const cleanUp = () => rm(workDir, { recursive: true, force: true });
  try {
    const pageUrl = await program.waitForLine(PAGE_URL_LINE);
    const url = new URL(pageUrl);
    return { program, pageUrl, origin: url.origin, token: url.searchParams.get('token')!, workDir, outputDir, dataDir, cleanUp };
  } catch (error) {
    await program.stop();
    await cleanUp();
    throw error;
  }
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** Debian's Chromium, headless, with a fresh empty profile and no traffic of its own. */
export async function launchBrowser(): Promise<Browser> {
  const profile = await mkdtemp(join(tmpdir(), 'pictavo-e2e-profile-'));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    return {
      context,
      close: async () => {
        await context.close();
        await rm(profile, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
}

/** A running stack: stand-in, application and browser, stopped in reverse order. */
export interface Stack {
  standin: Standin;
  app: App;
  browser: Browser;
  /** Output of both programs, for failure reports. */
  logs(): string;
  /** Stops everything; returns how the application ended. Safe to call more than once. */
  stop(): Promise<Exit>;
}

export async function startStack(extraConfig = '', apiKey: string | null = STANDIN_KEY): Promise<Stack> {
  const standin = await startStandin();
  let app: App | undefined;
  try {
    app = await startApp(standin.url, extraConfig, apiKey);
    const browser = await launchBrowser();
    const started = app;
    let stopping: Promise<Exit> | undefined;
    return {
      standin,
      app: started,
      browser,
      logs: () =>
        `--- pictavo ---\n${started.program.output()}\n--- pictavo-standin ---\n${standin.program.output()}`,
      stop: () =>
        (stopping ??= (async () => {
          await browser.close().catch(() => undefined);
          const exit = await started.program.stop();
          await standin.program.stop();
          await started.cleanUp();
          return exit;
        })()),
    };
  } catch (error) {
    if (app) {
      await app.program.stop();
      await app.cleanUp();
    }
    await standin.program.stop();
    throw error;
  }
}

/** Prints the page's console errors with the test output. */
export function forwardPageErrors(page: Page): void {
  page.on('console', (message) => {
    if (message.type() === 'error') console.error(`[page] ${message.text()}`);
  });
}

/** After a failed test the programs' output is printed; after the suite the stack stops. */
export function stopStackAfterSuite(stack: () => Stack | undefined): void {
  afterEach((context) => {
    const running = stack();
    if (context.task.result?.state === 'fail' && running) console.error(running.logs());
  });
  afterAll(async () => {
    await stack()?.stop();
  });
}
