import { describe, expect, it, vi } from 'vitest';
import { findHttpBase, submitTasks, type SubmitDeps } from './submit';

const TASKS = [{ client_settings: { task_index: 0 } }, { client_settings: { task_index: 1 } }];
const BOUND = { service: 'ImageGenerationService', method: 'ProcessImageGenerationTasks' };

function deps(answer: { status: number; body: string } | Error, bound: unknown | Error = 'started') {
  const fetch = vi.fn(async () => {
    if (answer instanceof Error) throw answer;
    return new Response(answer.body, { status: answer.status });
  });
  const call = vi.fn(async () => {
    if (bound instanceof Error) throw bound;
    return bound;
  });
  const log = vi.fn();
  return { fetch, call, log, token: () => 'secret' } as unknown as SubmitDeps & {
    fetch: typeof fetch;
    call: ReturnType<typeof vi.fn>;
  };
}

describe('submitTasks', () => {
  it.each([
    ['a 2xx JSON answer', 'http://localhost:9', { status: 200, body: '{"started":2}' }, { via: 'http', first: true }],
    ['HTTP 500', 'http://localhost:9', { status: 500, body: 'boom' }, { via: 'bound', first: false }],
    ['HTTP 404', 'http://localhost:9', { status: 404, body: '' }, { via: 'bound', first: false }],
    ['a 2xx answer that is not JSON', 'http://localhost:9', { status: 200, body: 'ok' }, { via: 'bound', first: false }],
    ['a network failure', 'http://localhost:9', new TypeError('failed to fetch'), { via: 'bound', first: false }],
    ['no HTTP base (port 0)', '', { status: 200, body: '{}' }, { via: 'bound', first: true }],
  ])('%s', async (_what, base, answer, expected) => {
    const d = deps(answer);
    const result = await submitTasks({ base, endpoint: '/api/generate-images', tasks: TASKS, bound: BOUND }, d);
    expect(result).toMatchObject(expected);
    if (expected.via === 'bound') {
      // The identical list goes to the bound method.
      expect(d.call).toHaveBeenCalledExactlyOnceWith(BOUND.service, BOUND.method, TASKS);
    } else {
      expect(d.call).not.toHaveBeenCalled();
    }
    expect(d.fetch).toHaveBeenCalledTimes(base ? 1 : 0);
  });

  it('posts the list as a JSON array with the session token', async () => {
    const d = deps({ status: 200, body: '{}' });
    await submitTasks({ base: 'http://localhost:9', endpoint: '/api/generate-images', tasks: TASKS, bound: BOUND }, d);
    const [url, init] = vi.mocked(d.fetch).mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://localhost:9/api/generate-images');
    expect(init.method).toBe('POST');
    expect(init.headers).toMatchObject({ 'Content-Type': 'application/json', 'X-Pictavo-Token': 'secret' });
    expect(JSON.parse(String(init.body))).toEqual(TASKS);
  });

  it("fails with the bound method's error when both ways fail", async () => {
    const d = deps({ status: 500, body: 'http side' }, new Error('a job of this kind is already running'));
    await expect(
      submitTasks({ base: 'http://localhost:9', endpoint: '/api/x', tasks: TASKS, bound: BOUND }, d),
    ).rejects.toThrow('a job of this kind is already running');
  });
});

describe('findHttpBase', () => {
  it.each([
    [8123, 'http://localhost:8123'],
    [0, ''],
    [-1, ''],
    [new Error('no such method'), ''],
    ['not a port', ''],
  ])('port %j gives %j', async (port, base) => {
    const call = vi.fn(async () => {
      if (port instanceof Error) throw port;
      return port;
    });
    const quiet = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await findHttpBase(call as never)).toBe(base);
    expect(call).toHaveBeenCalledWith('HTTPService', 'GetServerPort');
    quiet.mockRestore();
  });
});
