// The page's one job history and one list of interrupted jobs. An action in either changes what
// the other shows, so each reads again after the other acts.
import { InterruptedJobs, JobHistory } from './historyState';

export const jobHistory = new JobHistory();
export const interruptedJobs = new InterruptedJobs();

jobHistory.afterAction = () => void interruptedJobs.load();
interruptedJobs.afterAction = () => {
  if (jobHistory.state.loaded) void jobHistory.refresh();
};
