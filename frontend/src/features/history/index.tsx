// The job history: the History tab (past jobs, their tasks, Resume, Retry failed, Run again and
// Delete from history) and the banner that offers an interrupted job at start.
import { HistoryView } from './HistoryView';
import { jobHistory } from './instances';

export { HistoryView } from './HistoryView';
export { InterruptedBanner } from './InterruptedBanner';
export { interruptedJobs, jobHistory } from './instances';

export const historySlot = {
  component: () => <HistoryView />,
  // Read on each visit, so that the newest jobs are on top.
  onEnter: () => void jobHistory.refresh(),
  ownScroll: true,
};
