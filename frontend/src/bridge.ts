// The page's line to the back end, which serves this page from the same loopback origin:
//   - bound methods: POST /bridge/call with {"service", "method", "args"}; the answer is
//     {"result": ...} or {"error": "text"}, both with status 200. Any other status is a failure of
//     the transport itself (no session, no such route, server fault).
//   - named events: one shared Server-Sent-Events stream at /bridge/events; each message carries the
//     event's name and a one-element JSON list whose element is the payload.
// The session token arrives once in the page's address (?token=...). The server turns it into an
// HttpOnly cookie on that first request; we also keep it in memory and send it as a header, for
// browsers that drop the cookie, then take it out of the visible address.

export const TOKEN_PARAM = 'token';
export const TOKEN_HEADER = 'X-Pictavo-Token';
export const CALL_PATH = '/bridge/call';
export const EVENTS_PATH = '/bridge/events';

// A stream the server closed for good (EventSource gives up on a non-200 answer, e.g. while the
// back end restarts) is opened again after this pause.
const REOPEN_DELAY_MS = 2000;
// Transport failures quote at most this much of the server's text.
const MAX_QUOTED_BODY = 200;

/** Receives the payload of a named event: the first element of the event's data list. */
export type EventHandler<T = unknown> = (payload: T) => void;

/** The back end ran the method and reported a failure; the message is its error text, verbatim. */
export class BridgeCallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeCallError';
  }
}

/** The call did not get a bridge answer at all; `status` is the HTTP status, 0 when none came. */
export class BridgeTransportError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'BridgeTransportError';
    this.status = status;
  }
}

export function encodeCall(service: string, method: string, args: unknown[]): string {
  return JSON.stringify({ service, method, args });
}

/**
 * Turns the server's answer to a call into its result, or throws: BridgeCallError for an
 * {"error": ...} answer, BridgeTransportError for anything that is not a bridge answer.
 * `what` names the call in transport messages.
 */
export function decodeCallAnswer(status: number, bodyText: string, what = 'bridge call'): unknown {
  if (status !== 200) {
    const text = bodyText.trim().slice(0, MAX_QUOTED_BODY);
    throw new BridgeTransportError(`${what} failed: HTTP ${status}${text ? `: ${text}` : ''}`, status);
  }
  let answer: unknown;
  try {
    answer = JSON.parse(bodyText);
  } catch {
    throw new BridgeTransportError(`${what} failed: the answer is not JSON`, status);
  }
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) {
    throw new BridgeTransportError(`${what} failed: the answer is not a JSON object`, status);
  }
  const envelope = answer as { result?: unknown; error?: unknown };
  if ('error' in envelope && envelope.error !== null && envelope.error !== undefined) {
    const text = typeof envelope.error === 'string' ? envelope.error : JSON.stringify(envelope.error);
    throw new BridgeCallError(text);
  }
  return envelope.result;
}

/** The payload of one event message: the first element of its JSON data list. Throws on bad JSON. */
export function eventPayload(dataText: string): unknown {
  const data: unknown = JSON.parse(dataText);
  return Array.isArray(data) ? data[0] : data;
}

/**
 * Splits the page address into the session token it carries (if any) and the address to show
 * instead: the same path, other query parameters and fragment, without the token.
 */
export function splitToken(href: string): { token: string | null; cleanUrl: string } {
  const url = new URL(href);
  const token = url.searchParams.get(TOKEN_PARAM);
  url.searchParams.delete(TOKEN_PARAM);
  return { token: token || null, cleanUrl: url.pathname + url.search + url.hash };
}

export function eventsUrl(token: string | null): string {
  return token ? `${EVENTS_PATH}?${TOKEN_PARAM}=${encodeURIComponent(token)}` : EVENTS_PATH;
}

type EventSourceFactory = (url: string) => EventSource;

export interface BridgeOptions {
  token?: string | null;
  fetch?: typeof fetch;
  openEvents?: EventSourceFactory;
}

interface Subscription {
  handler: EventHandler<never>;
}

export class Bridge {
  private readonly token: string | null;
  private readonly fetchImpl: typeof fetch;
  private readonly openEvents: EventSourceFactory;
  private source: EventSource | null = null;
  private reopenTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly handlers = new Map<string, Set<Subscription>>();
  private readonly listeners = new Map<string, (message: MessageEvent) => void>();
  private openWaiters: Array<() => void> = [];
  private readonly reconnectHandlers = new Set<() => void>();
  /** The event stream has been open before: a later open follows a break whose events were lost. */
  private openedBefore = false;

  constructor(options: BridgeOptions = {}) {
    this.token = options.token ?? null;
    this.fetchImpl = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.openEvents = options.openEvents ?? ((url) => new EventSource(url));
  }

  /** The session token this bridge sends, for other requests to the back end (the localhost API). */
  get sessionToken(): string | null {
    return this.token;
  }

  async call<T>(service: string, method: string, ...args: unknown[]): Promise<T> {
    const what = `bridge call ${service}.${method}`;
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (this.token) headers[TOKEN_HEADER] = this.token;
    let response: Response;
    let body: string;
    try {
      response = await this.fetchImpl(CALL_PATH, {
        method: 'POST',
        credentials: 'same-origin',
        headers,
        body: encodeCall(service, method, args),
      });
      body = await response.text();
    } catch (cause) {
      const reason = cause instanceof Error ? cause.message : String(cause);
      throw new BridgeTransportError(`${what} failed: ${reason}`, 0);
    }
    return decodeCallAnswer(response.status, body, what) as T;
  }

  /** Subscribes `handler` to the named event; the returned function ends this subscription. */
  onEvent<T = unknown>(name: string, handler: EventHandler<T>): () => void {
    const subscription: Subscription = { handler: handler as EventHandler<never> };
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
      this.ensureSource();
      this.listen(name);
    }
    set.add(subscription);
    return () => this.unsubscribe(name, subscription);
  }

  /**
   * Settles once the shared event stream is open, so that no event sent from then on is missed.
   * The stream exists only while someone is subscribed: subscribe first.
   */
  eventsOpen(): Promise<void> {
    if (this.source?.readyState === 1 /* OPEN */) return Promise.resolve();
    return new Promise((resolve) => this.openWaiters.push(resolve));
  }

  /**
   * Calls `handler` each time the event stream opens again after a break (the events sent during
   * the break are lost); the returned function ends this subscription.
   */
  onReconnect(handler: () => void): () => void {
    this.reconnectHandlers.add(handler);
    return () => this.reconnectHandlers.delete(handler);
  }

  private unsubscribe(name: string, subscription: Subscription): void {
    const set = this.handlers.get(name);
    if (!set?.delete(subscription) || set.size > 0) return;
    this.handlers.delete(name);
    const listener = this.listeners.get(name);
    this.listeners.delete(name);
    if (listener) this.source?.removeEventListener(name, listener as EventListener);
    if (this.handlers.size === 0) this.closeSource();
  }

  private dispatch(name: string, message: MessageEvent): void {
    let payload: unknown;
    try {
      payload = eventPayload(String(message.data));
    } catch (cause) {
      console.error(`event ${name}: data is not JSON`, cause);
      return;
    }
    // A copy, so handlers may unsubscribe (or subscribe) while the event is delivered.
    for (const { handler } of [...(this.handlers.get(name) ?? [])]) {
      try {
        (handler as EventHandler<unknown>)(payload);
      } catch (cause) {
        console.error(`event ${name}: handler failed`, cause);
      }
    }
  }

  private listen(name: string): void {
    if (!this.source) return;
    const listener = (message: MessageEvent) => this.dispatch(name, message);
    this.listeners.set(name, listener);
    this.source.addEventListener(name, listener as EventListener);
  }

  private ensureSource(): void {
    if (this.source || this.reopenTimer) return;
    const source = this.openEvents(eventsUrl(this.token));
    this.source = source;
    source.addEventListener('open', () => {
      const waiters = this.openWaiters;
      this.openWaiters = [];
      for (const resolve of waiters) resolve();
      if (this.openedBefore) {
        for (const handler of [...this.reconnectHandlers]) {
          try {
            handler();
          } catch (cause) {
            console.error('event stream reopened: handler failed', cause);
          }
        }
      }
      this.openedBefore = true;
    });
    // EventSource reconnects by itself after a dropped connection; only a refused one closes it.
    source.addEventListener('error', () => {
      if (source.readyState !== 2 /* CLOSED */ || this.source !== source) return;
      this.source = null;
      this.listeners.clear();
      this.reopenTimer = setTimeout(() => {
        this.reopenTimer = null;
        if (this.handlers.size === 0) return;
        this.ensureSource();
        for (const name of this.handlers.keys()) this.listen(name);
      }, REOPEN_DELAY_MS);
    });
  }

  private closeSource(): void {
    if (this.reopenTimer) clearTimeout(this.reopenTimer);
    this.reopenTimer = null;
    this.source?.close();
    this.source = null;
    this.listeners.clear();
  }
}

const TOKEN_STORAGE_KEY = 'pictavo_token';

let shared: Bridge | null = null;

/**
 * The page's bridge. The first use takes the session token out of the address bar (the cookie the
 * server set on that request carries on) and keeps it for the calls.
 */
export function bridge(): Bridge {
  if (!shared) {
    let token: string | null = null;
    if (typeof window !== 'undefined') {
      const split = splitToken(window.location.href);
      token = split.token;
      // Kept for the tab's life, so a reload (the address no longer shows it) can still send it to
      // the localhost API, which the cookie of this page's own server does not reach.
      if (token) {
        window.sessionStorage?.setItem(TOKEN_STORAGE_KEY, token);
        window.history.replaceState(window.history.state, '', split.cleanUrl);
      } else {
        token = window.sessionStorage?.getItem(TOKEN_STORAGE_KEY) ?? null;
      }
    }
    shared = new Bridge({ token });
  }
  return shared;
}

/** The session token of this page, or null when the page was opened without one. */
export function sessionToken(): string | null {
  return bridge().sessionToken;
}

export function call<T>(service: string, method: string, ...args: unknown[]): Promise<T> {
  return bridge().call<T>(service, method, ...args);
}

export function onEvent<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  return bridge().onEvent(name, handler);
}
