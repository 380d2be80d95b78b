import { describe, expect, it, vi } from 'vitest';
import { BridgeCallError } from '@/bridge';
import { readRetryNumber, RetrySettings, type RetryValues } from './retrySettings';

const STORED: RetryValues = { enabled: true, max_attempts: 5, max_wait_seconds: 300 };

/** A back end whose stores wait until the test settles them, one by one. */
function heldBackEnd(answer: unknown = STORED) {
  const stores: Array<{ record: RetryValues; settle: (refusal?: string) => void }> = [];
  const call = async <T>(_service: string, method: string, ...args: unknown[]): Promise<T> => {
    if (method === 'GetRetrySettings') return answer as T;
    return new Promise<T>((resolve, reject) => {
      stores.push({
        record: args[0] as RetryValues,
        settle: (refusal) => (refusal ? reject(new BridgeCallError(refusal)) : resolve(undefined as T)),
      });
    });
  };
  return { settings: new RetrySettings(call), stores };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('readRetryNumber', () => {
  it.each([
    ['max_attempts', '1', 1],
    ['max_attempts', ' 20 ', 20],
    ['max_attempts', '0', null],
    ['max_attempts', '21', null],
    ['max_attempts', '1e1', null],
    ['max_attempts', '3.0', null],
    ['max_wait_seconds', '3600', 3600],
    ['max_wait_seconds', '3601', null],
    ['max_wait_seconds', '-5', null],
    ['max_wait_seconds', '', null],
  ] as const)('%s %j reads as %s', (field, text, expected) => {
    expect(readRetryNumber(field, text)).toBe(expected);
  });
});

describe('RetrySettings', () => {
  it.each([
    ['a record without its numbers', { enabled: true }],
    ['a number as text', { enabled: true, max_attempts: '5', max_wait_seconds: 300 }],
    ['nothing', null],
  ])('keeps what was known when the back end answers with %s', async (_what, answer) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { settings } = heldBackEnd(answer);
    await settings.read();
    expect(settings.values.get()).toBeNull();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it('sends changes one at a time, in the order they were made', async () => {
    const { settings, stores } = heldBackEnd();
    await settings.read();
    const first = settings.update({ max_attempts: 9 });
    const second = settings.update({ max_wait_seconds: 60 });
    expect(settings.values.get()).toEqual({ enabled: true, max_attempts: 9, max_wait_seconds: 60 });
    await flush();
    expect(stores.map((s) => s.record)).toEqual([{ enabled: true, max_attempts: 9, max_wait_seconds: 300 }]);
    stores[0].settle();
    await first;
    await flush();
    expect(stores[1].record).toEqual({ enabled: true, max_attempts: 9, max_wait_seconds: 60 });
    stores[1].settle();
    await second;
    expect(settings.values.get()).toEqual({ enabled: true, max_attempts: 9, max_wait_seconds: 60 });
  });

  it('puts back the stored values after a refusal, unless a later change is on its way', async () => {
    const { settings, stores } = heldBackEnd();
    await settings.read();
    const first = settings.update({ enabled: false });
    const second = settings.update({ max_attempts: 2 });
    await flush();
    stores[0].settle('failed to write config file: disk full');
    await expect(first).rejects.toThrow('disk full');
    // The later change is still shown: it decides what is kept.
    expect(settings.values.get()).toEqual({ enabled: false, max_attempts: 2, max_wait_seconds: 300 });
    await flush();
    stores[1].settle('failed to write config file: disk full');
    await expect(second).rejects.toThrow('disk full');
    expect(settings.values.get()).toEqual(STORED);
  });

  it('refuses a change before the record was read', async () => {
    const { settings, stores } = heldBackEnd();
    await expect(settings.update({ enabled: true })).rejects.toThrow('the retry settings have not been read yet');
    expect(stores).toEqual([]);
  });
});
