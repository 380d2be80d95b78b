// Whether generation requests the service refused for a while (rate limits, passing server errors)
// are waited out and retried, and within which limits: read from and stored in the settings file at
// once, as the panel's other settings are.
import { call as bridgeCall } from '@/bridge';
import { createStore } from '@/lib/store';

type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;

const CONFIG = 'ConfigManager';

/** The record as ConfigManager.GetRetrySettings gives it and UpdateRetrySettings takes it. */
export interface RetryValues {
  enabled: boolean;
  max_attempts: number;
  max_wait_seconds: number;
}

export type RetryNumber = 'max_attempts' | 'max_wait_seconds';

/** The ranges the back end accepts; it puts back its default for anything outside them. */
export const RETRY_LIMITS: Readonly<Record<RetryNumber, { min: number; max: number }>> = {
  max_attempts: { min: 1, max: 20 },
  max_wait_seconds: { min: 1, max: 3600 },
};

/** The whole number a typed text stands for when it is one within the field's range, else null. */
export function readRetryNumber(field: RetryNumber, text: string): number | null {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  const { min, max } = RETRY_LIMITS[field];
  return value >= min && value <= max ? value : null;
}

function isRetryValues(value: unknown): value is RetryValues {
  if (value === null || typeof value !== 'object') return false;
  const record = value as Record<string, unknown>;
  return typeof record.enabled === 'boolean' && Number.isInteger(record.max_attempts) && Number.isInteger(record.max_wait_seconds);
}

export class RetrySettings {
  /** null until the back end has answered. */
  readonly values = createStore<RetryValues | null>(null);
  /** What the back end last confirmed holding. */
  private confirmed: RetryValues | null = null;
  /** Stores go out one at a time, in the order they were made, so the last change is the one kept. */
  private queue: Promise<unknown> = Promise.resolve();
  private made = 0;
  private pending = 0;

  constructor(private readonly call: Call) {}

  /** A failed reading keeps what was known; one answered while a change is on its way is not shown. */
  async read(): Promise<void> {
    try {
      const value = await this.call<unknown>(CONFIG, 'GetRetrySettings');
      if (!isRetryValues(value)) {
        console.warn('the retry settings read back in an unexpected form', value);
        return;
      }
      if (this.pending > 0) return;
      this.confirmed = value;
      this.values.set(value);
    } catch (error) {
      console.warn('reading the retry settings failed', error);
    }
  }

  /**
   * Shows `change` at once and stores the whole record. Rejects with the back end's refusal; the
   * shown values then go back to the stored ones, unless a later change is already on its way.
   */
  update(change: Partial<RetryValues>): Promise<void> {
    const current = this.values.get();
    if (current === null) return Promise.reject(new Error('the retry settings have not been read yet'));
    const next = { ...current, ...change };
    this.values.set(next);
    const ticket = ++this.made;
    this.pending += 1;
    const stored = this.queue.then(() => this.call<void>(CONFIG, 'UpdateRetrySettings', next));
    this.queue = stored.catch(() => undefined);
    return stored.then(
      () => {
        this.pending -= 1;
        this.confirmed = next;
      },
      (error: unknown) => {
        this.pending -= 1;
        if (ticket === this.made) this.values.set(this.confirmed);
        throw error;
      },
    );
  }
}

export const retrySettings = new RetrySettings((service, method, ...args) => bridgeCall(service, method, ...args));
