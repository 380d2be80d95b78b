import { describe, expect, it, vi } from 'vitest';
import { ThemeState } from './theme';

function setup(stored: unknown, systemDark = false) {
  const changeListeners: Array<(event: { matches: boolean }) => void> = [];
  const query = { matches: systemDark, addEventListener: (_: string, listener: never) => changeListeners.push(listener) };
  const classes = new Set<string>();
  const root = { classList: { toggle: (name: string, on?: boolean) => (on ? classes.add(name) : classes.delete(name), !!on) } };
  const call = vi.fn(async (_service: string, method: string, ..._args: unknown[]) => {
    if (method === 'GetTheme' && stored instanceof Error) throw stored;
    return method === 'GetTheme' ? stored : undefined;
  });
  const theme = new ThemeState(call as never, { darkQuery: () => query as never, root: () => root as never });
  const setSystemDark = (dark: boolean) => changeListeners.forEach((listener) => listener({ matches: dark }));
  return { theme, call, classes, setSystemDark };
}

describe('ThemeState', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['auto', 'auto'],
    ['blue', 'auto'],
    ['', 'auto'],
    [null, 'auto'],
    [new Error('no settings'), 'auto'],
  ])('a stored %j gives the mode %s', async (stored, mode) => {
    const { theme } = setup(stored);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await theme.init();
    expect(theme.snapshot.themeMode).toBe(mode);
  });

  it('follows the system preference live while auto, and puts "dark" on the root element', async () => {
    const { theme, classes, setSystemDark } = setup('auto', true);
    await theme.init();
    expect(classes.has('dark')).toBe(true);
    setSystemDark(false);
    expect([theme.snapshot.effectiveTheme, classes.has('dark')]).toEqual(['light', false]);
    await theme.setTheme('dark');
    setSystemDark(false);
    expect(classes.has('dark')).toBe(true);
  });

  it('cycles light, dark, auto and stores each mode', async () => {
    const { theme, call } = setup('dark');
    await theme.init();
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      await theme.toggleTheme();
      seen.push(theme.snapshot.themeMode);
    }
    expect(seen).toEqual(['auto', 'light', 'dark']);
    expect(call.mock.calls.filter(([, m]) => m === 'UpdateTheme').map((c) => c[2])).toEqual(['auto', 'light', 'dark']);
  });

  it('keeps a new mode on screen when storing it fails', async () => {
    const { theme, call } = setup('light');
    await theme.init();
    call.mockRejectedValueOnce(new Error('read-only'));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await theme.setTheme('dark');
    expect(theme.snapshot.themeMode).toBe('dark');
  });

  it('reads the stored theme once however often it is initialised', async () => {
    const { theme, call } = setup('dark');
    await Promise.all([theme.init(), theme.init()]);
    await theme.init();
    expect(call.mock.calls.filter(([, m]) => m === 'GetTheme')).toHaveLength(1);
  });
});
