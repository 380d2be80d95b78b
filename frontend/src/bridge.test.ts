import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  Bridge,
  BridgeCallError,
  BridgeTransportError,
  decodeCallAnswer,
  eventPayload,
  eventsUrl,
  splitToken,
} from './bridge';

describe('decodeCallAnswer', () => {
  it.each([
    ['a number', '{"result":42}', 42],
    ['a text', '{"result":" v3.0.1"}', ' v3.0.1'],
    ['an object', '{"result":{"a":[1,2]}}', { a: [1, 2] }],
    ['false', '{"result":false}', false],
    ['null', '{"result":null}', null],
    ['nothing (a void method)', '{}', undefined],
    ['a result beside a null error', '{"error":null,"result":7}', 7],
  ])('passes on %s', (_what, body, expected) => {
    expect(decodeCallAnswer(200, body)).toEqual(expected);
  });

  it.each([
    ['the error text verbatim', '{"error":"unknown method: Nope.Nothing"}', 'unknown method: Nope.Nothing'],
    ['a JSON text inside the error untouched', '{"error":"{\\"error\\":\\"x\\"}"}', '{"error":"x"}'],
    ['an error that is not a text as JSON', '{"error":{"code":3}}', '{"code":3}'],
  ])('rejects a call error with %s', (_what, body, message) => {
    const failure = capture(() => decodeCallAnswer(200, body));
    expect(failure).toBeInstanceOf(BridgeCallError);
    expect(failure.message).toBe(message);
  });

  it.each([
    [401, 'missing or wrong session token\n', 'X.Y failed: HTTP 401: missing or wrong session token'],
    [404, '', 'X.Y failed: HTTP 404'],
    [500, 'boom', 'X.Y failed: HTTP 500: boom'],
    // An error envelope only counts with status 200.
    [500, '{"error":"late"}', 'X.Y failed: HTTP 500: {"error":"late"}'],
    [200, '<html>', 'X.Y failed: the answer is not JSON'],
    [200, '', 'X.Y failed: the answer is not JSON'],
    [200, '[1]', 'X.Y failed: the answer is not a JSON object'],
    [200, '"ok"', 'X.Y failed: the answer is not a JSON object'],
  ])('reports status %i with body %j as a transport failure', (status, body, message) => {
    const failure = capture(() => decodeCallAnswer(status, body, 'X.Y'));
    expect(failure).toBeInstanceOf(BridgeTransportError);
    expect(failure.message).toBe(message);
    expect((failure as BridgeTransportError).status).toBe(status);
  });
});

describe('eventPayload', () => {
  it.each([
    ['[{"type":"job_started","job_id":"j1"}]', { type: 'job_started', job_id: 'j1' }],
    ['[1,2]', 1],
    ['[]', undefined],
    ['[null]', null],
    ['{"bare":true}', { bare: true }],
  ])('of %s', (data, expected) => {
    expect(eventPayload(data)).toEqual(expected);
  });

  it('throws on data that is not JSON', () => {
    expect(() => eventPayload('job_started')).toThrow();
  });
});

describe('splitToken', () => {
  it.each([
    ['http://127.0.0.1:5173/?token=ab12', 'ab12', '/'],
    ['http://127.0.0.1:5173/?a=1&token=ab12&b=2#tab', 'ab12', '/?a=1&b=2#tab'],
    ['http://127.0.0.1:5173/page?token=', null, '/page'],
    ['http://127.0.0.1:5173/page?a=1', null, '/page?a=1'],
  ])('of %s', (href, token, cleanUrl) => {
    expect(splitToken(href)).toEqual({ token, cleanUrl });
  });
});

describe('eventsUrl', () => {
  it.each([
    [null, '/bridge/events'],
    ['ab12', '/bridge/events?token=ab12'],
    ['a b&c', '/bridge/events?token=a%20b%26c'],
  ])('with token %j', (token, url) => {
    expect(eventsUrl(token)).toBe(url);
  });
});

describe('Bridge.call', () => {
  function answering(status: number, body: string) {
    return vi.fn(async (_input: RequestInfo | URL, _init?: RequestInit) => new Response(body, { status }));
  }

  it('posts the call with the token header and same-origin credentials', async () => {
    const fetch = answering(200, '{"result":3}');
    const result = await new Bridge({ token: 'tok', fetch }).call<number>('Calc', 'Add', 1, { b: 2 });
    expect(result).toBe(3);
    expect(fetch).toHaveBeenCalledOnce();
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('/bridge/call');
    expect(init?.method).toBe('POST');
    expect(init?.credentials).toBe('same-origin');
    expect(new Headers(init?.headers).get('X-Pictavo-Token')).toBe('tok');
    expect(new Headers(init?.headers).get('Content-Type')).toBe('application/json');
    expect(JSON.parse(String(init?.body))).toEqual({ service: 'Calc', method: 'Add', args: [1, { b: 2 }] });
  });

  it('sends no token header when it has no token, and an empty argument list', async () => {
    const fetch = answering(200, '{"result":null}');
    await new Bridge({ fetch }).call('Window', 'Close');
    const [, init] = fetch.mock.calls[0];
    expect(new Headers(init?.headers).has('X-Pictavo-Token')).toBe(false);
    expect(JSON.parse(String(init?.body)).args).toEqual([]);
  });

  it('rejects with the back end error text', async () => {
    const bridge = new Bridge({ fetch: answering(200, '{"error":"unknown method: Nope.Nothing"}') });
    await expect(bridge.call('Nope', 'Nothing')).rejects.toThrow(
      expect.objectContaining({ name: 'BridgeCallError', message: 'unknown method: Nope.Nothing' }),
    );
  });

  it('rejects a refused request naming the method and the status', async () => {
    const bridge = new Bridge({ fetch: answering(401, 'unauthorized') });
    await expect(bridge.call('TitleService', 'GetVersion')).rejects.toThrow(
      'bridge call TitleService.GetVersion failed: HTTP 401: unauthorized',
    );
  });

  it('rejects when the server cannot be reached', async () => {
    const fetch = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    const failure = await new Bridge({ fetch }).call('A', 'B').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(BridgeTransportError);
    expect((failure as Error).message).toBe('bridge call A.B failed: Failed to fetch');
  });
});

describe('Bridge.onEvent', () => {
  // Just enough of EventSource to deliver named messages and tell which listeners are attached.
  class FakeSource {
    static opened: FakeSource[] = [];
    readyState = 0;
    closed = false;
    private listeners = new Map<string, Set<(event: MessageEvent) => void>>();
    constructor(readonly url: string) {
      FakeSource.opened.push(this);
    }
    addEventListener(name: string, listener: (event: MessageEvent) => void) {
      if (!this.listeners.has(name)) this.listeners.set(name, new Set());
      this.listeners.get(name)!.add(listener);
    }
    removeEventListener(name: string, listener: (event: MessageEvent) => void) {
      this.listeners.get(name)?.delete(listener);
    }
    close() {
      this.closed = true;
      this.readyState = 2;
    }
    open() {
      this.readyState = 1;
      this.emit('open', '');
    }
    emit(name: string, data: string) {
      for (const listener of this.listeners.get(name) ?? []) listener(new MessageEvent(name, { data }));
    }
    listening(name: string) {
      return this.listeners.get(name)?.size ?? 0;
    }
  }

  function makeBridge(token: string | null = null) {
    FakeSource.opened = [];
    return new Bridge({ token, openEvents: (url) => new FakeSource(url) as unknown as EventSource });
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it('tells of each reopening of the stream after a break, not of its first opening', () => {
    const bridge = makeBridge();
    let reopened = 0;
    const stop = bridge.onReconnect(() => reopened++);
    bridge.onEvent('tick', () => undefined);
    const source = FakeSource.opened[0];
    source.open();
    expect(reopened).toBe(0);
    // EventSource opens the same stream again by itself after a dropped connection.
    source.open();
    expect(reopened).toBe(1);
    stop();
    source.open();
    expect(reopened).toBe(1);
  });

  it('shares one stream among all handlers and hands each the payload', () => {
    const bridge = makeBridge('tok');
    const seen: string[] = [];
    bridge.onEvent<{ job_id: string }>('job_started', (p) => seen.push(`a:${p.job_id}`));
    bridge.onEvent<{ job_id: string }>('job_started', (p) => seen.push(`b:${p.job_id}`));
    bridge.onEvent('job_completed', () => seen.push('completed'));

    expect(FakeSource.opened.map((s) => s.url)).toEqual(['/bridge/events?token=tok']);
    const source = FakeSource.opened[0];
    source.emit('job_started', '[{"job_id":"j1"}]');
    expect(seen).toEqual(['a:j1', 'b:j1']);
  });

  it('stops delivering to an ended subscription only, and closes the stream after the last', () => {
    const bridge = makeBridge();
    const seen: string[] = [];
    const handler = (p: unknown) => seen.push(String(p));
    const first = bridge.onEvent('tick', handler);
    const second = bridge.onEvent('tick', handler); // the same function twice: two subscriptions
    const source = FakeSource.opened[0];

    first();
    first(); // ending twice changes nothing more
    source.emit('tick', '[1]');
    expect(seen).toEqual(['1']);

    second();
    expect(source.listening('tick')).toBe(0);
    expect(source.closed).toBe(true);
  });

  it('keeps delivering after a handler throws or the data is not JSON', () => {
    const bridge = makeBridge();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    bridge.onEvent('e', () => {
      throw new Error('handler fault');
    });
    bridge.onEvent('e', (p) => seen.push(p));
    const source = FakeSource.opened[0];
    source.emit('e', 'not json');
    source.emit('e', '[2]');
    expect(seen).toEqual([2]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it('tells when the stream is open', async () => {
    const bridge = makeBridge();
    bridge.onEvent('e', () => undefined);
    let open = false;
    const opened = bridge.eventsOpen().then(() => (open = true));
    await Promise.resolve();
    expect(open).toBe(false);
    FakeSource.opened[0].open();
    await opened;
    await expect(bridge.eventsOpen()).resolves.toBeUndefined(); // already open: at once
  });

  it('opens a new stream with the same subscriptions after the server refused the old one', () => {
    vi.useFakeTimers();
    const bridge = makeBridge();
    const seen: unknown[] = [];
    bridge.onEvent('e', (p) => seen.push(p));
    const refused = FakeSource.opened[0];
    refused.close();
    refused.emit('error', '');
    vi.runAllTimers();

    expect(FakeSource.opened).toHaveLength(2);
    FakeSource.opened[1].emit('e', '["again"]');
    expect(seen).toEqual(['again']);
  });
});

function capture(action: () => unknown): Error {
  try {
    action();
  } catch (error) {
    return error as Error;
  }
  throw new Error('expected a failure');
}
