import { FactoryIcon, FilmIcon, HistoryIcon, VideoIcon, WandSparklesIcon } from 'lucide-react';
import type { ComponentType, SVGProps } from 'react';
import { ChristmasTree, GoogleIcon } from './icons';

export type TabId = 'google_generator' | 'google_transform' | 'google_video' | 'batch_video' | 'prompt_generator' | 'history';

export interface TabInfo {
  id: TabId;
  /** A fixed title, or the message key of a translated one (every tab has one today). */
  title: { text: string } | { key: string };
  icon: ComponentType<SVGProps<SVGSVGElement>>;
  /** The icon during the festive days, when it differs. */
  festiveIcon?: ComponentType<SVGProps<SVGSVGElement>>;
}

export const TABS: TabInfo[] = [
  { id: 'google_generator', title: { key: 'navigation.googleGenerate' }, icon: GoogleIcon, festiveIcon: ChristmasTree },
  { id: 'google_transform', title: { key: 'navigation.googleTransform' }, icon: WandSparklesIcon },
  { id: 'google_video', title: { key: 'navigation.googleVideo' }, icon: VideoIcon },
  { id: 'batch_video', title: { key: 'navigation.batchVideoAnimation' }, icon: FilmIcon },
  { id: 'prompt_generator', title: { key: 'navigation.promptFactory' }, icon: FactoryIcon },
  { id: 'history', title: { key: 'history.title' }, icon: HistoryIcon },
];

export const FIRST_TAB: TabId = 'google_generator';
