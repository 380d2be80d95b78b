// The page-wide theme: one instance, initialised once, read by every screen.
import { call } from '../bridge';
import { createStore, useStore, type Store } from './store';

export type ThemeMode = 'light' | 'dark' | 'auto';
export type EffectiveTheme = 'light' | 'dark';

export interface ThemeSnapshot {
  themeMode: ThemeMode;
  systemDark: boolean;
  effectiveTheme: EffectiveTheme;
}

type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;

/** What the theme needs of the browser; tests give their own. */
export interface ThemeEnvironment {
  /** The system's dark-colour preference, or null where the browser cannot tell. */
  darkQuery: () => Pick<MediaQueryList, 'matches' | 'addEventListener'> | null;
  root: () => { classList: Pick<DOMTokenList, 'toggle'> } | null;
}

const CYCLE: Record<ThemeMode, ThemeMode> = { light: 'dark', dark: 'auto', auto: 'light' };

export function isThemeMode(value: unknown): value is ThemeMode {
  return value === 'light' || value === 'dark' || value === 'auto';
}

export function effectiveThemeOf(mode: ThemeMode, systemDark: boolean): EffectiveTheme {
  if (mode === 'auto') return systemDark ? 'dark' : 'light';
  return mode;
}

export class ThemeState {
  readonly store: Store<ThemeSnapshot>;
  private initialising: Promise<void> | null = null;

  constructor(
    private readonly callBridge: Call,
    private readonly environment: ThemeEnvironment,
  ) {
    this.store = createStore<ThemeSnapshot>({ themeMode: 'auto', systemDark: false, effectiveTheme: 'light' });
    // Every change of the effective theme reaches the root element, whatever caused it.
    this.store.subscribe(() => this.apply());
  }

  get snapshot(): ThemeSnapshot {
    return this.store.get();
  }

  /** Starts following the system preference, then reads the stored mode. Runs once. */
  init(): Promise<void> {
    this.initialising ??= (async () => {
      const query = this.environment.darkQuery();
      if (query) {
        this.update({ systemDark: query.matches });
        query.addEventListener('change', (event) => this.update({ systemDark: event.matches }));
      }
      this.apply();
      try {
        const stored = await this.callBridge<unknown>('ConfigManager', 'GetTheme');
        if (isThemeMode(stored)) this.update({ themeMode: stored });
      } catch (error) {
        // The mode stays auto; the user is not told.
        console.error('reading the theme failed', error);
      }
    })();
    return this.initialising;
  }

  setTheme(mode: ThemeMode): Promise<void> {
    this.update({ themeMode: mode });
    return this.callBridge<void>('ConfigManager', 'UpdateTheme', mode).catch((error: unknown) => {
      // Kept on screen for this run, only not stored.
      console.error('storing the theme failed', error);
    });
  }

  /** light → dark → auto → light. */
  toggleTheme(): Promise<void> {
    return this.setTheme(CYCLE[this.snapshot.themeMode]);
  }

  private update(change: Partial<ThemeSnapshot>): void {
    this.store.set((current) => {
      const next = { ...current, ...change };
      next.effectiveTheme = effectiveThemeOf(next.themeMode, next.systemDark);
      return next;
    });
  }

  private apply(): void {
    this.environment.root()?.classList.toggle('dark', this.snapshot.effectiveTheme === 'dark');
  }
}

export const themeState = new ThemeState((service, method, ...args) => call(service, method, ...args), {
  darkQuery: () =>
    typeof window !== 'undefined' && window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null,
  root: () => (typeof document === 'undefined' ? null : document.documentElement),
});

export interface ThemeApi extends ThemeSnapshot {
  setTheme: (mode: ThemeMode) => Promise<void>;
  toggleTheme: () => Promise<void>;
}

export function useTheme(): ThemeApi {
  const snapshot = useStore(themeState.store);
  return {
    ...snapshot,
    setTheme: (mode) => themeState.setTheme(mode),
    toggleTheme: () => themeState.toggleTheme(),
  };
}
