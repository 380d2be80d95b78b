// The page-wide language: one instance, initialised once, read by every screen.
import { call } from '../../bridge';
import { createStore, useStore, type Store } from '../store';
import { detectSystemLanguage, tables, translate, type Language, type MessageValues } from './translate';

export type LanguageMode = Language | 'auto';

export interface LanguageSnapshot {
  languageMode: LanguageMode;
  systemLanguage: Language;
  effectiveLanguage: Language;
}

type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;

/** Screen readers and the browser's hyphenation read the page in the language of `<html lang>`. */
function setDocumentLanguage(language: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = language;
}

const ORDER: Language[] = ['en', 'ru'];

export function isLanguageMode(value: unknown): value is LanguageMode {
  return value === 'en' || value === 'ru' || value === 'auto';
}

export class LanguageState {
  readonly store: Store<LanguageSnapshot>;
  private initialising: Promise<void> | null = null;

  constructor(
    private readonly callBridge: Call,
    browserLanguage: () => { language?: string; languages?: readonly string[] },
    private readonly applyLanguage: (language: Language) => void = setDocumentLanguage,
  ) {
    // Detected at once, so that texts use the system's table until the stored mode is read.
    const { language, languages } = browserLanguage();
    const systemLanguage = detectSystemLanguage(language, languages);
    this.store = createStore<LanguageSnapshot>({ languageMode: 'auto', systemLanguage, effectiveLanguage: systemLanguage });
    applyLanguage(systemLanguage);
  }

  get snapshot(): LanguageSnapshot {
    return this.store.get();
  }

  /** Detects the system language, then reads the stored mode. Runs once; later calls share it. */
  init(): Promise<void> {
    this.initialising ??= (async () => {
      try {
        const stored = await this.callBridge<unknown>('ConfigManager', 'GetLanguage');
        if (isLanguageMode(stored)) this.update({ languageMode: stored });
      } catch (error) {
        // The mode stays auto; the user is not told.
        console.error('reading the language failed', error);
      }
    })();
    return this.initialising;
  }

  setLanguage(mode: LanguageMode): Promise<void> {
    this.update({ languageMode: mode });
    return this.callBridge<void>('ConfigManager', 'UpdateLanguage', mode).catch((error: unknown) => {
      // Kept on screen for this run, only not stored.
      console.error('storing the language failed', error);
    });
  }

  /** The language after the effective one: alternates en and ru, leaving auto for good. */
  toggleLanguage(): Promise<void> {
    const next = ORDER[(ORDER.indexOf(this.snapshot.effectiveLanguage) + 1) % ORDER.length];
    return this.setLanguage(next);
  }

  t = (key: string, values?: MessageValues): string => {
    const language = this.snapshot.effectiveLanguage;
    return translate(tables[language], key, values, language);
  };

  private update(change: Partial<LanguageSnapshot>): void {
    this.store.set((current) => {
      const next = { ...current, ...change };
      next.effectiveLanguage = next.languageMode === 'auto' ? next.systemLanguage : next.languageMode;
      return next;
    });
    this.applyLanguage(this.snapshot.effectiveLanguage);
  }
}

export const languageState = new LanguageState(
  (service, method, ...args) => call(service, method, ...args),
  () => (typeof navigator === 'undefined' ? {} : { language: navigator.language, languages: navigator.languages }),
);

/**
 * Lookup in the effective language, for code outside components (toasts of job followers). A key
 * with plural forms takes its number from `count`: `t('toasts.imagesDeleted', { count: 5 })`.
 */
export const t = (key: string, values?: MessageValues): string => languageState.t(key, values);

export interface LanguageApi extends LanguageSnapshot {
  t: (key: string, values?: MessageValues) => string;
  setLanguage: (mode: LanguageMode) => Promise<void>;
  toggleLanguage: () => Promise<void>;
}

/** The language in a component; re-renders on every change, so texts switch at once. */
export function useLanguage(): LanguageApi {
  const snapshot = useStore(languageState.store);
  const language = snapshot.effectiveLanguage;
  return {
    ...snapshot,
    t: (key, values) => translate(tables[language], key, values, language),
    setLanguage: (mode) => languageState.setLanguage(mode),
    toggleLanguage: () => languageState.toggleLanguage(),
  };
}

/** Just the lookup, for components that only show texts. */
export function useT(): LanguageApi['t'] {
  return useLanguage().t;
}
