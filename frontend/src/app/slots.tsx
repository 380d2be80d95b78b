// Where the screens plug into the main screen. A form replaces its placeholder here; every form is
// created once with the main screen and only hidden while its tab is inactive.
import type { ComponentType } from 'react';
import { imageFormSlots } from '@/features/images';
import { videoFormSlots } from '@/features/video';
import { historySlot } from '@/features/history';
import { promptFactorySlot } from '@/features/prompts';
import { MediaPanel } from './MediaPanel';
import type { TabId } from './tabs';

export interface FormSlot {
  component: ComponentType;
  /** Run once when the main screen starts, in tab order, one after the other. */
  init?: () => Promise<void>;
  /** Run each time the tab is entered (reloading stored settings, say). */
  onEnter?: () => void;
  /** The screen fills the panel's height and scrolls its own parts (the job history's long lists). */
  ownScroll?: boolean;
}

export const formSlots: Record<TabId, FormSlot> = {
  google_generator: imageFormSlots.google_generator,
  google_transform: imageFormSlots.google_transform,
  google_video: videoFormSlots.google_video,
  batch_video: videoFormSlots.batch_video,
  prompt_generator: promptFactorySlot,
  history: historySlot,
};

/** The right-hand panel: the media grid. */
export const mediaSlot: { component: ComponentType } = {
  component: MediaPanel,
};

/** Forms initialised by the main screen, in this order; the prompt factory initialises itself. */
export const INIT_ORDER: TabId[] = ['google_generator', 'google_transform', 'google_video', 'batch_video'];
