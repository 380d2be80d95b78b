// The prompt factory screen. It initialises itself when it is first shown (not in the main
// screen's start-up order) and reloads nothing on entering its tab.
import { PromptGeneratorForm } from './PromptGeneratorForm';

export { PromptGeneratorForm } from './PromptGeneratorForm';
export { PromptFactory, promptFactory, type PromptFactoryState } from './factoryState';
export { previewPieces, type SplitMethod, type SplitSettings } from './split';

export const promptFactorySlot = {
  component: () => <PromptGeneratorForm />,
};
