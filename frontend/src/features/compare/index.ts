export { Compare, MAX_COMPARED, type CompareLayout, type CompareProps } from './Compare';
