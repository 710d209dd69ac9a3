import "./styles.css";
// Before React: its scheduler picks how it hands work on when its module loads.
import "./shared/scheduler_timers";
import { start } from "./start";

start(document);
