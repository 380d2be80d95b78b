// Whether new results carry their generation details: read from and stored in the settings file
// at once, as the panel's other settings are.
import { call as bridgeCall } from '@/bridge';
import { createStore } from '@/lib/store';

type Call = <T>(service: string, method: string, ...args: unknown[]) => Promise<T>;

const CONFIG = 'ConfigManager';

export class EmbedDetails {
  /** null until the back end has answered. */
  readonly enabled = createStore<boolean | null>(null);

  constructor(private readonly call: Call) {}

  /** A failed reading keeps what was known. */
  async read(): Promise<void> {
    try {
      const value = await this.call<boolean>(CONFIG, 'GetEmbedGenerationDetails');
      if (typeof value === 'boolean') this.enabled.set(value);
    } catch (error) {
      console.warn('reading whether generation details are embedded failed', error);
    }
  }

  /** Stores the choice; rejects with the back end's refusal, the shown value then going back. */
  async set(value: boolean): Promise<void> {
    const before = this.enabled.get();
    this.enabled.set(value);
    try {
      await this.call<void>(CONFIG, 'UpdateEmbedGenerationDetails', value);
    } catch (error) {
      this.enabled.set(before);
      throw error;
    }
  }
}

export const embedDetails = new EmbedDetails((service, method, ...args) => bridgeCall(service, method, ...args));
